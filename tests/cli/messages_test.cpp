// Failure messages that name the real cause, run for real against virtual
// devices on ptys: the port gone mid-write, another family's device, another
// program holding the port, no port to probe, an ELF file that is not one the
// tool takes.
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "cli_harness.h"

namespace kelvor::test {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kBoot = 0x10000;

TEST(CliMessages, AnAdapterPulledOutMidWriteIsNamedAndNotRetried) {
  Watchdog watchdog(120s);
  TempDir dir;
  // Twelve 512-byte blocks after kBoot.
  const auto file = dir.Write("app.BIN", MakeImage(kBoot + 12 * 512, "KV520T01", 3));
  const std::string link = (dir.path() / "ttyGONE").string();
  Sim sim(dir, {"--mode", "1", "--link", link, "--fault", "boot:write:unplug@3"});
  // --retries 5 would allow retries, but a vanished port must end the run at once with its own
  // message.
  const CliRun run = RunCli(dir, {"flash", file.string(), "--port", link, "--retries", "5"});
  EXPECT_EQ(run.code, 6) << run.out << run.err;
  EXPECT_TRUE(Contains(run.err, "block 4 of 12")) << run.err;
  EXPECT_TRUE(Contains(run.err, "the port " + link + " disappeared")) << run.err;
  // The failure must not be reported as a missing acknowledgement or lead to a retry.
  EXPECT_FALSE(Contains(run.err, "did not acknowledge")) << run.err;
  EXPECT_FALSE(Contains(run.out, "retrying")) << run.out;
  sim.Stop();
}

// One silent-port scenario: the sim's arguments, the phrases the error must contain and those it
// must not.
struct SilentCase {
  const char* name;
  std::vector<std::string> sim;
  std::vector<std::string> expected;    // each in the message
  std::vector<std::string> unexpected;  // none in it
};

class SilentPort : public ::testing::TestWithParam<SilentCase> {};

// info and flash give one explanation for a port where no KV520 answers.
TEST_P(SilentPort, SaysWhatIsThere) {
  const SilentCase& c = GetParam();
  // The watchdog is given the case name so a hang can be traced to its case.
  Watchdog watchdog(150s, c.name);
  TempDir dir;
  const auto file = dir.Write("app.BIN", MakeImage(kBoot + 2 * 512, "KV520T01", 3));
  Sim sim(dir, c.sim);
  // Another program with the port open: a shell whose last word is sleep.
  Process holder({"/bin/sh", "-c", "exec 3<>\"$0\"; exec sleep 120", sim.port()}, {}, dir.path() / "holder.out",
                 dir.path() / "holder.err");
  // Polls /proc/<pid>/comm every 10 ms for up to 3000 tries, about 30 s, until the shell has
  // exec'd into sleep. Only then does the holder show as sleep, which the expected "(sleep)"
  // needs.
  const std::string comm = "/proc/" + std::to_string(holder.pid()) + "/comm";
  for (int i = 0; i < 3000 && !Contains(ReadProcessFile(comm), "sleep"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(Contains(ReadProcessFile(comm), "sleep"));
  // info and flash must both exit with 4 and give the same explanation.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"info", "-p", sim.port()}, std::vector<std::string>{"flash", file.string(), "-p", sim.port()}}) {
    const CliRun run = RunCli(dir, args);
    EXPECT_EQ(run.code, 4) << args[0] << ": " << run.err;
    for (const std::string& part : c.expected) EXPECT_TRUE(Contains(run.err, part)) << args[0] << ": " << part << " in\n" << run.err;
    for (const std::string& part : c.unexpected) EXPECT_FALSE(Contains(run.err, part)) << args[0] << ": " << part << " in\n" << run.err;
  }
  sim.Stop();
}

// Test names are taken from each case's name field.
INSTANTIATE_TEST_SUITE_P(
    Cli, SilentPort,
    ::testing::Values(
        SilentCase{"AnotherFamily",
                   {"--id", "wrong", "--device-info", "wrong"},
                   {"a device of another family answered", "\"KX310-SIM-0001\"", "updates KV520 devices"},
                   {"no KV520 device answered"}},
        SilentCase{"NoAnswerWithAnotherProgramOnThePort",
                   {"--id", "silent", "--device-info", "silent"},
                   {"no KV520 device answered", "no other program reads", "(sleep)"},
                   {"another family", "kelvor-mcu-sim"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CliMessages, AutoWithoutACandidatePortSaysSo) {
  Watchdog watchdog(60s);
  TempDir dir;
  // Nothing in the fresh temporary directory matches this pattern, so auto finds no candidate.
  const std::string pattern = (dir.path() / "ttyNONE*").string();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"info", "--port", "auto:" + pattern},
        std::vector<std::string>{"flash", "x.BIN", "--port", "auto:" + pattern, "--all"}}) {
    const CliRun run = RunCli(dir, args, {}, 30s);
    EXPECT_NE(run.code, 0) << run.err;
    EXPECT_TRUE(Contains(run.err, "no serial ports found")) << run.err;
  }
}

TEST(CliMessages, A64BitElfIsNotCalledElf32) {
  Watchdog watchdog(60s);
  TempDir dir;
  // Sixty-four zero bytes, into which the ELF identification below is copied.
  std::vector<uint8_t> elf64(64, 0);
  const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 2, 1, 1};  // 64-bit, little-endian
  std::copy(std::begin(ident), std::end(ident), elf64.begin());
  const CliRun run = RunCli(dir, {"inspect", dir.Write("app.elf", elf64).string()}, {}, 30s);
  EXPECT_EQ(run.code, 3) << run.err;
  // The message must call the file 64-bit and never ELF32.
  EXPECT_TRUE(Contains(run.err, "(ELF): a 64-bit ELF file")) << run.err;
  EXPECT_FALSE(Contains(run.err, "ELF32")) << run.err;
}

}  // namespace
}  // namespace kelvor::test
