// kelvor-mcu-update flash, run for real against kelvor-mcu-sim on a pty.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli_harness.h"

namespace kelvor::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Offset of the application in the image and in the flash; everything below it is the boot area.
// The trace test expects the first block write at 0x08010000, which is this offset above the
// address the image's first byte is written to.
constexpr uint32_t kBoot = 0x10000;
// 5420 bytes: ten full 512-byte blocks and 300 bytes more, so the run writes 11 blocks and the
// last carries 212 bytes of padding.
constexpr uint32_t kAppSize = 10 * 512 + 300;  // ends in a short, padded block
// 0x10000 + 11 × 512 = 0x11600, the end of the 11th block; flash from the image's end up to here
// must read as zero padding.
constexpr uint32_t kWrittenEnd = kBoot + 11 * 512;

// The version string chooses the family the image claims; the cases use "XX123T01" to make an
// image of another family, which flash refuses without --force.
std::vector<uint8_t> Image(const std::string& version = "KV520T01") {
  return MakeImage(kBoot + kAppSize, version, 7);
}

// What the device must hold after a complete update of `image`.
void ExpectFlashHolds(const std::vector<uint8_t>& flash, const std::vector<uint8_t>& image) {
  // Checked first so that the iterators below stay in range: a shorter flash dump would make the
  // padding comparison read past its end.
  ASSERT_GE(flash.size(), size_t{kWrittenEnd});
  EXPECT_TRUE(std::equal(image.begin() + kBoot, image.end(), flash.begin() + kBoot)) << "application";
  // From kBoot + 5420 to kBoot + 5632: the 212 padding bytes of the short last block must all be
  // zero.
  EXPECT_TRUE(std::all_of(flash.begin() + image.size(), flash.begin() + kWrittenEnd,
                          [](uint8_t b) { return b == 0; }))
      << "padding of the last block";
  // The 16 bytes at 0xFFE0 lie below kBoot, inside the boot area, yet must match the image too, so
  // the update is expected to write them as well as the application.
  EXPECT_TRUE(std::equal(image.begin() + 0xFFE0, image.begin() + 0xFFF0, flash.begin() + 0xFFE0))
      << "info block";
}

// The event stream of a successful run: stages in order, progress that only
// grows and ends at the whole application, a final result.
void ExpectSuccessStream(const std::string& out, bool verify) {
  // Each line of stdout parsed as one JSON event; the checks below walk them in order.
  const std::vector<json> events = JsonLines(out);
  ASSERT_FALSE(events.empty());
  std::vector<std::string> begun;
  std::map<std::string, json> last_progress;
  // Elapsed time may repeat but never go back from one event to the next.
  double elapsed = 0;
  for (const json& e : events) {
    ASSERT_TRUE(e.contains("event") && e.contains("elapsed")) << e;
    EXPECT_GE(e["elapsed"].get<double>(), elapsed) << e;
    elapsed = e["elapsed"].get<double>();
    // Stage begins are collected in order; a progress event must belong to the stage that began
    // last.
    if (e["event"] == "stage" && e["status"] == "begin") begun.push_back(e["stage"]);
    if (e["event"] != "progress") continue;
    const std::string stage = e["stage"];
    ASSERT_FALSE(begun.empty());
    EXPECT_EQ(begun.back(), stage) << e;
    // total counts application bytes (5420), not padded block bytes (5632), so the last progress
    // of a loop reports exactly 5420.
    EXPECT_EQ(e["total"], kAppSize) << e;
    EXPECT_LE(e["bytes"].get<uint64_t>(), kAppSize) << e;
    // Within one stage percent strictly rises and bytes never fall, so the same percentage is
    // never reported twice.
    if (last_progress.count(stage)) {
      EXPECT_GT(e["percent"].get<int>(), last_progress[stage]["percent"].get<int>()) << e;
      EXPECT_GE(e["bytes"].get<uint64_t>(), last_progress[stage]["bytes"].get<uint64_t>()) << e;
    }
    last_progress[stage] = e;
  }
  // Expected begin order: load, connect, erase, write, then verify only with --verify, then
  // finish.
  std::vector<std::string> stages = {"load", "connect", "erase", "write"};
  if (verify) stages.push_back("verify");
  stages.push_back("finish");
  EXPECT_EQ(begun, stages);
  // Without --verify there must be no verify progress at all; every loop that ran must end at 100%
  // and at the whole application.
  for (const char* loop : {"write", "verify"}) {
    if (!verify && std::string(loop) == "verify") {
      EXPECT_EQ(last_progress.count(loop), 0u);
      continue;
    }
    ASSERT_EQ(last_progress.count(loop), 1u) << loop;
    EXPECT_EQ(last_progress[loop]["percent"], 100) << loop;
    EXPECT_EQ(last_progress[loop]["bytes"], kAppSize) << loop;
  }
  // The stream ends with the result, whose verified field matches whether --verify was given.
  const json& result = events.back();
  EXPECT_EQ(result["event"], "result");
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["exit_code"], 0);
  EXPECT_EQ(result["verified"], verify);
}

// How the test hands the port to the run: the --port option or the KELVOR_MCU_PORT variable.
enum class PortBy { Flag, Variable };

struct SuccessCase {
  const char* name;
  std::vector<std::string> sim_args;
  std::vector<std::string> cli_args;
  PortBy port_by;
  std::string version = "KV520T01";
  std::vector<std::string> stdout_has = {};
  std::vector<std::string> stderr_has = {};
};

class FlashSucceeds : public ::testing::TestWithParam<SuccessCase> {};

// Every success case must exit 0, print no latency warning, and leave the device holding the image
// as ExpectFlashHolds checks it.
TEST_P(FlashSucceeds, DeviceHoldsTheImage) {
  const SuccessCase& c = GetParam();
  Watchdog watchdog(150s, c.name);
  TempDir dir;
  const auto image = Image(c.version);
  const auto file = dir.Write("app.BIN", image);
  Sim sim(dir, c.sim_args);
  ASSERT_FALSE(sim.port().empty());

  std::vector<std::string> args = {"flash", file.string()};
  args.insert(args.end(), c.cli_args.begin(), c.cli_args.end());
  EnvChanges env;
  // With the flag, the variable names a path that does not exist, so the run succeeds only if
  // --port wins over it.
  if (c.port_by == PortBy::Flag) {
    args.insert(args.end(), {"--port", sim.port()});
    env.emplace_back("KELVOR_MCU_PORT", (dir.path() / "not-this-one").string());  // --port wins
  } else {
    env.emplace_back("KELVOR_MCU_PORT", sim.port());
  }
  // The port option, when used, comes last, after the case's own options.
  const CliRun run = RunCli(dir, args, env);
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  // A pty has no adapter behind it: no latency warning in any output mode.
  EXPECT_FALSE(Contains(run.out + run.err, "latency")) << run.out << run.err;
  for (const auto& text : c.stdout_has) EXPECT_TRUE(Contains(run.out, text)) << text << " in\n" << run.out;
  for (const auto& text : c.stderr_has) EXPECT_TRUE(Contains(run.err, text)) << text << " in\n" << run.err;

  // The output mode is read back from the arguments, so a case needs no separate field for it.
  const bool json_output = std::find(args.begin(), args.end(), "--json") != args.end();
  const bool verify = std::find(args.begin(), args.end(), "--verify") != args.end();
  const bool quiet = std::find(args.begin(), args.end(), "--quiet") != args.end();
  if (json_output) ExpectSuccessStream(run.out, verify);
  // --quiet on success leaves both streams completely empty.
  if (quiet) {
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
  }
  if (!json_output && !quiet) {
    // In plain output "Verifying" appears exactly when --verify was given or a retry made the run
    // read its writes back "to prove them", as in VerboseRetryPlain.
    EXPECT_EQ(Contains(run.out, "Verifying"), verify || Contains(run.out, "to prove them")) << run.out;
  }
  // Stop returns the simulated flash, which is then checked against the image.
  ExpectFlashHolds(sim.Stop(), image);
}

// In WriteReplyCorrupted and ReadBackReplyLost the stream must show one retry, attempt 1 of 2
// allowed, at the named block, and the result must count one retry.
INSTANTIATE_TEST_SUITE_P(
    Cli, FlashSucceeds,
    ::testing::Values(
        SuccessCase{"Plain", {"--mode", "1"}, {}, PortBy::Variable, "KV520T01",
                    {"Connecting to /dev/", "Writing 11 blocks", "100%", "Update finished"}},
        SuccessCase{"JsonVerify", {"--mode", "1"}, {"--json", "--verify"}, PortBy::Flag},
        SuccessCase{"PlainVerify", {"--mode", "1"}, {"--verify"}, PortBy::Flag, "KV520T01",
                    {"Verified", "written and verified"}},
        SuccessCase{"Quiet", {"--mode", "1"}, {"--quiet"}, PortBy::Flag},
        // The device runs its application: the library switches it (and pauses 5 s).
        SuccessCase{"FromApplicationMode", {"--mode", "0"}, {}, PortBy::Flag, "KV520T01", {"Update finished"}},
        SuccessCase{"ForcedOtherFamily", {"--mode", "1"}, {"--force"}, PortBy::Flag, "XX123T01",
                    {"Update finished"}, {"warning", "XX123", "KV520"}},
        // One corrupted reply costs a retry of its block, not the update.
        SuccessCase{"WriteReplyCorrupted", {"--mode", "1", "--fault", "boot:write:bad-crcx1@3"},
                    {"--json", "--verify"}, PortBy::Flag, "KV520T01",
                    {R"("event":"retry","stage":"write","block":4,"attempt":1,"retries":2)", R"("retries":1)"}},
        SuccessCase{"ReadBackReplyLost", {"--mode", "1", "--fault", "info:read-flash:no-replyx1@2"},
                    {"--json", "--verify"}, PortBy::Flag, "KV520T01",
                    {R"("event":"retry","stage":"verify","block":3,"attempt":1,"retries":2)", R"("retries":1)"}},
        // A retry puts the line out of step: the writes are read back unasked.
        SuccessCase{"VerboseRetryPlain", {"--mode", "1", "--fault", "boot:write:bad-crcx1"}, {"-v"},
                    PortBy::Flag, "KV520T01",
                    {"retrying block 1 (1 of 2)", "Reading back 11 blocks to prove them", "written and proven"},
                    {"erase: begins", "write: block 1 failed", "the update succeeded"}}),
    [](const auto& info) { return std::string(info.param.name); });

// One failing run: the exit code and the stage the final JSON result must name; connects says
// whether a connect stage event must appear at all.
struct FailureCase {
  const char* name;
  std::vector<std::string> sim_args = {};
  std::vector<std::string> cli_args = {};
  int exit_code = 0;
  const char* stage = "";
  std::vector<std::string> stderr_has = {};
  std::string version = "KV520T01";
  bool connects = true;
};

class FlashFails : public ::testing::TestWithParam<FailureCase> {};

// Each stage fails with its own exit code, a message saying what to do, and
// a final JSON result naming the stage.
TEST_P(FlashFails, WithTheStagesCodeAndAdvice) {
  const FailureCase& c = GetParam();
  Watchdog watchdog(150s, c.name);
  TempDir dir;
  const auto file = dir.Write("app.BIN", Image(c.version));
  // Every device starts in mode 1; a case only adds its fault or identity options after that.
  std::vector<std::string> sim_args = {"--mode", "1"};
  sim_args.insert(sim_args.end(), c.sim_args.begin(), c.sim_args.end());
  Sim sim(dir, sim_args);
  ASSERT_FALSE(sim.port().empty());

  // --json is always given so that the final result line can be checked for the stage and exit
  // code.
  std::vector<std::string> args = {"flash", file.string(), "--port", sim.port(), "--json"};
  args.insert(args.end(), c.cli_args.begin(), c.cli_args.end());
  const CliRun run = RunCli(dir, args);
  EXPECT_EQ(run.code, c.exit_code) << run.out << run.err;
  for (const auto& text : c.stderr_has) EXPECT_TRUE(Contains(run.err, text)) << text << " in\n" << run.err;

  const std::vector<json> events = JsonLines(run.out);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["event"], "result");
  EXPECT_EQ(events.back()["ok"], false);
  EXPECT_EQ(events.back()["exit_code"], c.exit_code);
  EXPECT_EQ(events.back()["stage"], c.stage);
  // Only OtherFamily has connects false: its image is refused at load, before any port is opened.
  EXPECT_EQ(Contains(run.out, R"("stage":"connect")"), c.connects) << run.out;
  sim.Stop();
}

// Exit codes by stage, as the cases expect them: load 3, connect 4, erase 5, write 6, verify 7,
// finish 8, reboot 9.
INSTANTIATE_TEST_SUITE_P(
    Cli, FlashFails,
    ::testing::Values(
        // A refused image stops before the port is touched.
        FailureCase{.name = "OtherFamily", .exit_code = 3, .stage = "load",
                    .stderr_has = {"XX123", "KV520", "--force"}, .version = "XX123T01", .connects = false},
        FailureCase{.name = "SilentDevice", .sim_args = {"--id", "silent", "--device-info", "silent"},
                    .exit_code = 4, .stage = "connect",
                    .stderr_has = {"no KV520 device answered", "powered", "cable", "--port", "KELVOR_MCU_PORT"}},
        FailureCase{.name = "EraseRefused", .sim_args = {"--fault", "boot:erase:status:0"}, .exit_code = 5,
                    .stage = "erase", .stderr_has = {"erase"}},
        FailureCase{.name = "WriteRefused", .sim_args = {"--fault", "boot:write:status:0"}, .exit_code = 6,
                    .stage = "write", .stderr_has = {"writing block 1 of 11", "run flash again"}},
        // As many retries as asked, not one more: the block that is refused
        // twice, and read back unanswered twice, would pass at a third try.
        FailureCase{.name = "WriteRetriesAsAsked", .sim_args = {"--fault", "boot:write:status:0x2@3"},
                    .cli_args = {"--retries", "1"}, .exit_code = 6, .stage = "write",
                    .stderr_has = {"writing block 4 of 11"}},
        FailureCase{.name = "ReadBackRetriesAsAsked", .sim_args = {"--fault", "info:read-flash:no-replyx2@2"},
                    .cli_args = {"--verify", "--retries", "1"}, .exit_code = 7, .stage = "verify",
                    .stderr_has = {"reading block 3 of 11"}},
        // Acknowledged but never stored, read back in step: the flash, not the line.
        FailureCase{.name = "ReadBackDiffers", .sim_args = {"--fault", "boot:write:unstoredx1"},
                    .cli_args = {"--verify"}, .exit_code = 7, .stage = "verify",
                    .stderr_has = {"does not match the image in block 1 of 11", "may be worn"}},
        // Cut short, a read-back is no data to compare: it went astray.
        FailureCase{.name = "ReadBackCutShort", .sim_args = {"--fault", "info:read-flash:wrong-length:100"},
                    .cli_args = {"--verify", "--retries", "0"}, .exit_code = 7, .stage = "verify",
                    .stderr_has = {"reading block 1 of 11", "no valid answer"}},
        FailureCase{.name = "ReadBackUnanswered", .sim_args = {"--fault", "info:read-flash:no-reply"},
                    .cli_args = {"--verify"}, .exit_code = 7, .stage = "verify",
                    .stderr_has = {"reading block 1 of 11"}},
        FailureCase{.name = "FinishRefused", .sim_args = {"--fault", "boot:finish:status:0"}, .exit_code = 8,
                    .stage = "finish", .stderr_has = {"finish"}},
        FailureCase{.name = "RebootUnanswered", .sim_args = {"--fault", "boot:reboot:no-reply"}, .exit_code = 9,
                    .stage = "reboot", .stderr_has = {"restart", "power-cycle"}}),
    [](const auto& info) { return std::string(info.param.name); });

// make builds the file inside the test's directory and returns the path handed to flash;
// stderr_has is a text the refusal must contain.
struct FileCase {
  const char* name;
  std::function<std::string(const TempDir&)> make;
  std::string stderr_has;
};

class FlashRefusesFile : public ::testing::TestWithParam<FileCase> {};

// A file problem exits with 3, names the file and never prints "Connecting".
TEST_P(FlashRefusesFile, WithExitCode3BeforeConnecting) {
  Watchdog watchdog(60s);
  TempDir dir;
  const std::string file = GetParam().make(dir);
  // No device at all: a file problem must be reported without one.
  const CliRun run = RunCli(dir, {"flash", file, "--port", (dir.path() / "no-tty").string()});
  EXPECT_EQ(run.code, 3) << run.out << run.err;
  EXPECT_TRUE(Contains(run.err, GetParam().stderr_has)) << run.err;
  EXPECT_TRUE(Contains(run.err, file)) << run.err;
  EXPECT_FALSE(Contains(run.out, "Connecting")) << run.out;
}

// BootAreaOnly is an image of exactly kBoot bytes, with nothing after the boot area.
INSTANTIATE_TEST_SUITE_P(
    Cli, FlashRefusesFile,
    ::testing::Values(
        FileCase{"Missing", [](const TempDir& d) { return (d.path() / "none.BIN").string(); }, "no such file"},
        FileCase{"Empty", [](const TempDir& d) { return d.Write("empty.BIN", {}).string(); }, "empty"},
        FileCase{"Directory", [](const TempDir& d) { return d.path().string(); }, "directory"},
        FileCase{"BootAreaOnly",
                 [](const TempDir& d) { return d.Write("boot.BIN", MakeImage(kBoot)).string(); },
                 "no application part"}),
    [](const auto& info) { return std::string(info.param.name); });

// stderr_has lists texts the port error must contain besides the port's own path.
struct PortCase {
  const char* name;
  std::vector<std::string> stderr_has;
};

class FlashExplainsPort : public ::testing::TestWithParam<PortCase> {};

// The setup is chosen by the case's name: "Missing" and "NotSerial" are matched as text, and any
// other name takes the busy branch.
TEST_P(FlashExplainsPort, WithExitCode4) {
  const PortCase& c = GetParam();
  Watchdog watchdog(90s, c.name);
  TempDir dir;
  const auto file = dir.Write("app.BIN", Image());
  std::optional<Sim> sim;
  int holder = -1;
  std::string port;
  if (std::string(c.name) == "Missing") {
    port = (dir.path() / "ttyUSB9").string();
  } else if (std::string(c.name) == "NotSerial") {
    port = dir.Write("plain-file", {1, 2, 3}).string();
  } else {  // Busy: another program holds the port's lock
    sim.emplace(dir, std::vector<std::string>{"--mode", "1"});
    port = sim->port();
    // O_NONBLOCK keeps the open from waiting on the pty; the exclusive non-blocking flock then
    // holds the lock the run is expected to find taken.
    holder = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  }
  const CliRun run = RunCli(dir, {"flash", file.string(), "--port", port});
  EXPECT_EQ(run.code, 4) << run.out << run.err;
  EXPECT_TRUE(Contains(run.err, port)) << run.err;
  for (const auto& text : c.stderr_has) EXPECT_TRUE(Contains(run.err, text)) << text << " in\n" << run.err;
  if (std::string(c.name) == "Missing") {
    // The ports that do exist, on-board ones too, from the port listing.
    EXPECT_TRUE(Contains(run.err, "Serial ports present") || Contains(run.err, "No serial port is present"))
        << run.err;
  }
  // The lock is released before the simulator stops, so its port is no longer held.
  if (holder >= 0) ::close(holder);
  if (sim) sim->Stop();
}

INSTANTIATE_TEST_SUITE_P(
    Cli, FlashExplainsPort,
    ::testing::Values(PortCase{"Missing", {"does not exist", "--port", "KELVOR_MCU_PORT"}},
                      PortCase{"NotSerial", {"not a serial"}},
                      PortCase{"Busy", {"busy"}}),
    [](const auto& info) { return std::string(info.param.name); });

// output_has is looked for in stdout and stderr together, since help goes to one stream and errors
// to the other.
struct UsageCase {
  const char* name;
  std::vector<std::string> args = {};
  int exit_code = 0;
  std::string output_has;  // in stdout or stderr
};

class CommandLine : public ::testing::TestWithParam<UsageCase> {};

TEST_P(CommandLine, ExitsWithUsageCode) {
  Watchdog watchdog(60s);
  TempDir dir;
  // "a.BIN" does not exist: the usage errors must be found before the file is read, while
  // OptionsBeforeFile reaches the file check and exits 3.
  const CliRun run = RunCli(dir, GetParam().args);
  EXPECT_EQ(run.code, GetParam().exit_code) << run.out << run.err;
  EXPECT_TRUE(Contains(run.out + run.err, GetParam().output_has)) << run.out << run.err;
}

// --help and -V exit 0; every other usage problem exits 2, and with --json it still yields a
// result line with stage "usage" and exit_code 2.
INSTANTIATE_TEST_SUITE_P(
    Cli, CommandLine,
    ::testing::Values(UsageCase{.name = "NoCommand", .exit_code = 2, .output_has = "a command is needed"},
                      UsageCase{.name = "NoFile", .args = {"flash"}, .exit_code = 2, .output_has = "FILE"},
                      UsageCase{.name = "UnknownOption", .args = {"flash", "a.BIN", "--bogus"}, .exit_code = 2,
                                .output_has = "--bogus"},
                      UsageCase{.name = "JsonAndQuiet", .args = {"flash", "a.BIN", "--json", "--quiet"},
                                .exit_code = 2, .output_has = "excludes"},
                      UsageCase{.name = "PortWithoutPath", .args = {"flash", "a.BIN", "--port"}, .exit_code = 2,
                                .output_has = "--port"},
                      UsageCase{.name = "Help", .args = {"--help"}, .exit_code = 0, .output_has = "Exit codes"},
                      UsageCase{.name = "UnknownCommand", .args = {"flsh", "a.BIN"}, .exit_code = 2,
                                .output_has = "unknown command \"flsh\""},
                      UsageCase{.name = "ShortVersion", .args = {"-V"}, .exit_code = 0,
                                .output_has = "kelvor-mcu-update 1."},
                      UsageCase{.name = "ShortPortWithoutPath", .args = {"flash", "a.BIN", "-p"}, .exit_code = 2,
                                .output_has = "-p"},
                      // Options before the file: the file's own error, not a usage error.
                      UsageCase{.name = "OptionsBeforeFile", .args = {"flash", "-p", "/dev/null", "--verify", "none.BIN"},
                                .exit_code = 3, .output_has = "none.BIN"},
                      UsageCase{.name = "PatternMatchesNothing", .args = {"flash", "a.BIN", "-p", "/nonexistent/tty*"},
                                .exit_code = 2, .output_has = "matches no port"},
                      UsageCase{.name = "UsageErrorAsJson", .args = {"flash", "a.BIN", "--bogus", "--json"},
                                .exit_code = 2, .output_has = R"("exit_code":2)"},
                      UsageCase{.name = "UnknownCommandAsJson", .args = {"flsh", "--json"}, .exit_code = 2,
                                .output_has = R"("stage":"usage")"},
                      UsageCase{.name = "FlashHelp", .args = {"flash", "--help"}, .exit_code = 0,
                                .output_has = "--verify"}),
    [](const auto& info) { return std::string(info.param.name); });

// --trace hands the file to the library: frames and events land there, the
// keys do not, and the program's own output carries none of it.
TEST(Cli, FlashTraceWritesTheWireToTheFile) {
  // A plain run with --trace must still exit 0; the trace file is then read whole.
  Watchdog watchdog(150s, "flash --trace");
  TempDir dir;
  const auto file = dir.Write("app.BIN", Image("KV520T01"));
  Sim sim(dir, {"--mode", "1"});
  ASSERT_FALSE(sim.port().empty());
  const auto trace = dir.path() / "wire.txt";
  const CliRun run = RunCli(dir, {"flash", file.string(), "--port", sim.port(), "--trace", trace.string()});
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  std::ifstream in(trace);
  std::stringstream text;
  text << in.rdbuf();
  // The trace must show the port opening and closing, the first 512-byte block written at
  // 0x08010000 and acknowledged with status 0x01, and the unlock and finish payloads replaced by a
  // redaction marker.
  for (const char* part : {"-- port opened ", " TX BOOT_WRITE data=520 addr=0x08010000 count=512 ",
                           " RX BOOT_WRITE data=1 status=0x01 ", " TX BOOT_UNLOCK data=6 bytes=<redacted ",
                           " TX BOOT_FINISH data=16 bytes=<redacted ", "-- port closed"}) {
    EXPECT_TRUE(Contains(text.str(), part)) << part << " in\n" << text.str();
  }
  // The trace must not contain this string anywhere.
  EXPECT_FALSE(Contains(text.str(), "KVUNLK"));
  // Frame lines go only to the trace file; neither stdout nor stderr may carry a " TX " line.
  EXPECT_FALSE(Contains(run.out + run.err, " TX "));
  sim.Stop();
}

}  // namespace
}  // namespace kelvor::test
