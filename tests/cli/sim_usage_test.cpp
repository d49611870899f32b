// kelvor-mcu-sim's own command line: usage errors exit 2 with a message that
// names what is wrong, failures to serve exit 1, --help and --version 0; and
// its hot-plug.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli_harness.h"

namespace kelvor::test {
namespace {

using namespace std::chrono_literals;

// Each case runs the simulator once and checks its exit status and a word expected in stderr.
// Usage errors give 2, failures to create the link give 1, and the rest give 0.
TEST(SimCommandLine, ExitsWithItsStatusAndNamesTheCause) {
  Watchdog watchdog(120s);
  TempDir dir;
  const std::string image = (dir.path() / "sample.BIN").string();
  const std::string in_the_way = (dir.path() / "plain-file").string();
  // A plain file already sits at the link path, so --link cannot put its link there.
  std::ofstream(in_the_way) << "not a link";
  // The parent folder does not exist, so no link can be made inside it.
  const std::string no_folder = (dir.path() / "missing" / "tty").string();

  const struct {
    std::vector<std::string> args;
    int code;
    std::string word;  // in stderr
  } cases[] = {
      {{"--help"}, 0, ""},
      {{"--version"}, 0, ""},
      {{"--make-image", image, "--image-version", "KV521V01"}, 0, ""},
      {{"--no-such-option"}, 2, "--no-such-option"},
      {{"--mode", "5"}, 2, "--mode"},
      {{"--image-version", "KV521V01"}, 2, "--make-image"},
      {{"--make-image", image, "--image-version", "KV52"}, 2, "8 characters"},
      {{"--make-image", image, "--image-version", "KV521V01X"}, 2, "8 characters"},
      {{"--fault", "info:mode:unstored"}, 2, "info:mode:unstored"},
      {{"--fault", "boot:write:wrong-address"}, 2, "boot:write:wrong-address"},
      {{"--serial", "SN-0123456789ABCD"}, 2, "16 bytes"},
      {{"--unplug-after", "-1"}, 2, "--unplug-after"},
      {{"--link", no_folder}, 1, no_folder},
      {{"--link", in_the_way}, 1, in_the_way},
  };
  // The counter gives each case its own stdout and stderr files.
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args.back() : std::string()));
    std::vector<std::string> argv = {KELVOR_SIM};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto stem = dir.path() / ("sim-" + std::to_string(run++));
    Process sim(argv, {}, stem.string() + ".out", stem.string() + ".err");
    const std::optional<int> code = sim.Wait(30s);
    // A case that never exits fails here, before its status is read.
    ASSERT_TRUE(code) << "still running; stdout:\n" << sim.Out();
    EXPECT_EQ(*code, c.code) << sim.Err();
    EXPECT_TRUE(Contains(sim.Err(), c.word)) << sim.Err();
  }
}

// Hot-plug: SIGUSR2 pulls the adapter out (the link goes, an open port hangs
// up) and puts it back on a new pty with the same flash and serial number;
// --plug-after and --unplug-after do the same on a timer.
TEST(SimHotPlug, UnplugsAndPlugsBack) {
  Watchdog watchdog(120s);
  TempDir dir;
  const std::string link = (dir.path() / "ttyHOT").string();
  Process sim({KELVOR_SIM, "--serial", "SN-HOT-1", "--link", link}, {}, dir.path() / "sim.out",
              dir.path() / "sim.err");
  // Waits up to 20 s for n complete stdout lines. The simulator prints one line at start, one on
  // unplugging, and the new pty path on plugging back in.
  const auto lines = [&sim](size_t n) {
    return sim.WaitForOutput([n](const std::string& out) { return size_t(std::count(out.begin(), out.end(), '\n')) >= n; },
                             20s);
  };
  ASSERT_TRUE(lines(1)) << sim.Err();
  const CliRun before = RunCli(dir, {"info", "--port", link, "--json"});
  ASSERT_EQ(before.code, 0) << before.err;
  EXPECT_EQ(JsonLines(before.out).at(0)["device_info"]["text_d"], "SN-HOT-1");

  // The port is held open across the unplug, so the test can watch the hang-up from the client's
  // side.
  const int client = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(client, 0);
  sim.Signal(SIGUSR2);
  ASSERT_TRUE(lines(2));
  EXPECT_TRUE(Contains(sim.Out(), "unplugged\n"));
  // symlink_status checks the link itself, so even a dangling link would count as still present.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
  pollfd hung{client, POLLIN, 0};
  // Within 5 s the descriptor must be reported ready with a hang-up or an error. A read must then
  // return end of file or an error.
  ASSERT_EQ(::poll(&hung, 1, 5000), 1);
  EXPECT_NE(hung.revents & (POLLHUP | POLLERR), 0);
  char byte = 0;
  EXPECT_LE(::read(client, &byte, 1), 0);
  ::close(client);

  sim.Signal(SIGUSR2);
  ASSERT_TRUE(lines(3));
  std::istringstream out(sim.Out());
  std::string first, gone, again;
  std::getline(out, first);
  std::getline(out, gone);
  std::getline(out, again);
  // The third line is the new pty path, and the link must now point to it.
  EXPECT_EQ(std::filesystem::read_symlink(link).string(), again);
  const CliRun after = RunCli(dir, {"info", "--port", link, "--json"});
  ASSERT_EQ(after.code, 0) << after.err;
  EXPECT_EQ(JsonLines(after.out).at(0)["device_info"]["text_d"], "SN-HOT-1");
  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(30s), 0);
  // On SIGTERM the simulator exits with 0 and removes its link.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));

  // On timers: nothing until plugged in, then out again by itself.
  const std::string timed_link = (dir.path() / "ttyTIMED").string();
  Process timed({KELVOR_SIM, "--link", timed_link, "--plug-after", "500", "--unplug-after", "1500"}, {},
                dir.path() / "timed.out", dir.path() / "timed.err");
  // Checked at once after start, before the plug timer fires.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(timed_link)));
  // The first output line marks the plug-in. The next wait then needs the timer's unplug, after
  // which the link is gone again.
  ASSERT_TRUE(timed.WaitForOutput([](const std::string& text) { return !text.empty(); }, 20s)) << timed.Err();
  ASSERT_TRUE(timed.WaitForOutput([](const std::string& text) { return Contains(text, "unplugged\n"); }, 20s));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(timed_link)));
  timed.Signal(SIGTERM);
  EXPECT_EQ(timed.Wait(30s), 0);
}

}  // namespace
}  // namespace kelvor::test
