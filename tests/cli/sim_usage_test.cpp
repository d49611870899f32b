// kelvor-mcu-sim's own command line: usage errors exit 2 with a message that
// names what is wrong, failures to serve exit 1, --help and --version 0.
#include <fstream>

#include "cli_harness.h"

namespace kelvor::test {
namespace {

using namespace std::chrono_literals;

TEST(SimCommandLine, ExitsWithItsStatusAndNamesTheCause) {
  Watchdog watchdog(120s);
  TempDir dir;
  const std::string image = (dir.path() / "sample.BIN").string();
  const std::string in_the_way = (dir.path() / "plain-file").string();
  std::ofstream(in_the_way) << "not a link";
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
      {{"--link", no_folder}, 1, no_folder},
      {{"--link", in_the_way}, 1, in_the_way},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args.back() : std::string()));
    std::vector<std::string> argv = {KELVOR_SIM};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto stem = dir.path() / ("sim-" + std::to_string(run++));
    Process sim(argv, {}, stem.string() + ".out", stem.string() + ".err");
    const std::optional<int> code = sim.Wait(30s);
    ASSERT_TRUE(code) << "still running; stdout:\n" << sim.Out();
    EXPECT_EQ(*code, c.code) << sim.Err();
    EXPECT_TRUE(Contains(sim.Err(), c.word)) << sim.Err();
  }
}

}  // namespace
}  // namespace kelvor::test
