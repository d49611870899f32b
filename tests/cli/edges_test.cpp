// The command line's edges: every interrupt (signals, output that went away)
// leaves a word and a record line; the files a run writes are checked before
// any device is touched, never through a symbolic link, and a full disk
// leaves no torn line behind.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli_harness.h"

namespace kelvor::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr uint32_t kBoot = 0x10000;

std::string ReadText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The image as Intel HEX: the run flattens it into a temporary directory.
std::vector<uint8_t> IntelHex(const std::vector<uint8_t>& image) {
  std::string text;
  const auto record = [&text](uint8_t type, uint16_t address, const uint8_t* data, size_t length) {
    char field[16];
    uint8_t sum = static_cast<uint8_t>(length + (address >> 8) + (address & 0xFF) + type);
    std::snprintf(field, sizeof field, ":%02X%04X%02X", unsigned(length), unsigned(address), unsigned(type));
    text += field;
    for (size_t i = 0; i < length; ++i) {
      std::snprintf(field, sizeof field, "%02X", data[i]);
      text += field;
      sum = static_cast<uint8_t>(sum + data[i]);
    }
    std::snprintf(field, sizeof field, "%02X\n", unsigned(uint8_t(-sum)));
    text += field;
  };
  for (size_t at = 0; at < image.size(); at += 16) {
    const uint32_t address = 0x08000000 + static_cast<uint32_t>(at);
    if (at % 0x10000 == 0) {
      const uint8_t upper[2] = {uint8_t(address >> 24), uint8_t(address >> 16)};
      record(0x04, 0, upper, 2);
    }
    record(0x00, static_cast<uint16_t>(address), image.data() + at, std::min<size_t>(16, image.size() - at));
  }
  record(0x01, 0, nullptr, 0);
  return {text.begin(), text.end()};
}

// Each line of a --record file, which must all be JSON objects.
std::vector<json> RecordLines(const std::filesystem::path& file) {
  std::vector<json> lines;
  std::istringstream text(ReadText(file));
  std::string line;
  while (std::getline(text, line)) {
    json record = json::parse(line, nullptr, false);
    EXPECT_TRUE(record.is_object()) << "not a record: " << line;
    lines.push_back(record);
  }
  return lines;
}

bool WaitForErr(Process& process, const std::string& part, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Contains(process.Err(), part)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

EnvChanges DeviceEnv(const std::filesystem::path& tmp) {
  return {{"KELVOR_MCU_PORT", std::nullopt},
          {"KELVOR_MCU_UNLOCK_WORD", std::nullopt},
          {"KELVOR_MCU_FINISH_SEAL", std::nullopt},
          {"KELVOR_MCU_TRACE", std::nullopt},
          {"TMPDIR", tmp.string()}};
}

enum class Hold { ModeSwitch, Erase, Write, Verify, Finish };

struct SignalCase {
  std::string name;
  std::vector<int> signals;  // sent one after the other, each once the run has said it heard the one before
  Hold hold;
  int exit_code;
  std::string stage;
  std::string says;        // in stderr
  std::string also_says;   // in stderr, when not empty
  // A first interrupt during the finish lets the run end as it would have: the
  // device is sealed by then, and only the restart is left.
  bool completes = false;
};

// What keeps a run in each stage for seconds, so that a signal sent when the
// stage begins lands inside it: the library's 5 s wait after the mode switch
// (the device runs an application that must survive), a slow erase, slow
// block writes, slow read-backs, a slow finish.
std::vector<std::string> HoldingDevice(Hold hold, const std::string& installed) {
  switch (hold) {
    case Hold::ModeSwitch: return {"--mode", "0", "--load", installed};
    case Hold::Erase: return {"--mode", "1", "--erase-time", "6000"};
    case Hold::Write: return {"--mode", "1", "--write-time", "100"};
    case Hold::Verify: return {"--mode", "1", "--fault", "info:read-flash:delay:100"};
    case Hold::Finish: return {"--mode", "1", "--fault", "boot:finish:delay:1500"};
  }
  return {};
}

class Interrupt : public ::testing::TestWithParam<SignalCase> {};

// However and wherever a run is interrupted, it exits as interrupted (or, once
// the device is sealed, ends as it would have), says by what and in which
// stage, leaves one well-formed record line that says the same and no
// temporary file behind, and the device it leaves takes the next run.
TEST_P(Interrupt, LeavesAWordARecordAndADeviceThatUpdates) {
  const SignalCase& c = GetParam();
  Watchdog watchdog(170s, c.name);
  TempDir dir;
  const auto tmp = dir.path() / "tmp";
  std::filesystem::create_directory(tmp);
  const auto image = MakeImage(kBoot + 40 * 512, "KV520T01", 5);
  const auto file = dir.Write("app.hex", IntelHex(image));
  const auto installed = MakeImage(kBoot + 40 * 512, "KV520T00", 99);  // what the device runs now
  const auto record = dir.path() / "record.jsonl";
  Sim sim(dir, HoldingDevice(c.hold, dir.Write("installed.BIN", installed).string()));
  ASSERT_FALSE(sim.port().empty());
  std::vector<std::string> args = {KELVOR_CLI, "flash", file.string(), "--port", sim.port(), "--json", "--record",
                                   record.string()};
  if (c.hold == Hold::Verify) args.push_back("--verify");
  Process cli(args, DeviceEnv(tmp), dir.path() / "cli.out", dir.path() / "cli.err");
  const std::string begun = R"("stage":")" + c.stage + R"(","status":"begin")";
  ASSERT_TRUE(cli.WaitForOutput([&](const std::string& out) { return Contains(out, begun); }, 60s))
      << cli.Out() << cli.Err();
  for (size_t i = 0; i < c.signals.size(); ++i) {
    cli.Signal(c.signals[i]);
    // A second signal sent before the first was handled would merge with it.
    if (i + 1 < c.signals.size()) {
      ASSERT_TRUE(WaitForErr(cli, "interrupted: stopping", 30s)) << cli.Err();
    }
  }
  if (c.hold == Hold::ModeSwitch) {
    // Said by the interrupt itself, while the library still waits out its 5 s.
    ASSERT_TRUE(WaitForErr(cli, "stopping after the mode switch", 30s)) << cli.Err();
    EXPECT_FALSE(Contains(cli.Out(), R"("event":"result")")) << cli.Out();
  }
  EXPECT_EQ(cli.Wait(60s), c.completes ? 0 : c.exit_code) << cli.Out() << cli.Err();
  const std::string err = cli.Err();
  EXPECT_TRUE(Contains(err, c.says)) << c.says << " in\n" << err;
  if (!c.also_says.empty()) {
    EXPECT_TRUE(Contains(err, c.also_says)) << c.also_says << " in\n" << err;
  }
  EXPECT_FALSE(Contains(err, "Ctrl-C again")) << err;
  EXPECT_EQ(Contains(cli.Out(), R"("event":"result","ok":true)"), c.completes) << cli.Out();

  const std::vector<json> lines = RecordLines(record);
  ASSERT_EQ(lines.size(), 1u) << ReadText(record);
  const json& line = lines[0];
  EXPECT_EQ(line["result"], c.completes ? "ok" : "interrupted") << line;
  EXPECT_EQ(line["exit_code"], c.completes ? 0 : 130) << line;
  EXPECT_EQ(line["stage"], c.stage) << line;
  EXPECT_EQ(line["port"], sim.port()) << line;
  EXPECT_EQ(line["image"]["path"], file.string()) << line;
  EXPECT_EQ(line["image"]["sha256"].get<std::string>().size(), 64u) << line;
  EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "a temporary file was left behind";

  const auto left = sim.Stop();
  ASSERT_GE(left.size(), image.size());
  if (c.hold == Hold::ModeSwitch && c.signals.size() == 1) {
    EXPECT_TRUE(std::equal(installed.begin() + kBoot, installed.end(), left.begin() + kBoot))
        << "stopped before the erase, yet the installed application is gone";
  }
  // What the device was left holding, in update mode, is something the next
  // run updates.
  const auto left_file = dir.Write("left.BIN", left);
  Sim next(dir, {"--mode", "1", "--load", left_file.string()});
  ASSERT_FALSE(next.port().empty());
  const CliRun again = RunCli(dir, {"flash", file.string(), "--port", next.port(), "--quiet"}, DeviceEnv(tmp), 120s);
  EXPECT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "a temporary file was left behind by the re-run";
  const auto flash = next.Stop();
  ASSERT_GE(flash.size(), image.size());
  EXPECT_TRUE(std::equal(image.begin() + kBoot, image.end(), flash.begin() + kBoot)) << "after the re-run";
}

// Every signal the run takes as an interrupt, in every stage a device keeps
// it in for long enough to be hit there; a second interrupt ends at once.
std::vector<SignalCase> SignalCases() {
  struct StageHold {
    Hold hold;
    const char* stage;
    const char* Name;
  };
  const StageHold holds[] = {{Hold::ModeSwitch, "erase", "ModeSwitch"},
                             {Hold::Erase, "erase", "Erase"},
                             {Hold::Write, "write", "Write"},
                             {Hold::Verify, "verify", "Verify"},
                             {Hold::Finish, "finish", "Finish"}};
  struct Sent {
    std::vector<int> signals;
    const char* name;
    const char* by;
  };
  const Sent sent[] = {{{SIGINT}, "CtrlC", "by Ctrl-C"},
                       {{SIGTERM}, "Term", "by a termination request (SIGTERM)"},
                       {{SIGHUP}, "Hangup", "by a hangup (SIGHUP)"},
                       {{SIGINT, SIGINT}, "CtrlCTwice", nullptr}};
  std::vector<SignalCase> cases;
  for (const StageHold& h : holds) {
    for (const Sent& s : sent) {
      std::string says = s.by ? std::string("interrupted at the ") + h.stage + " stage " + s.by
                              : std::string("interrupted: stopping");
      std::string also;
      if (h.hold == Hold::ModeSwitch && s.signals.size() == 1) {
        also = "Nothing was erased";
      } else if (s.signals.size() == 1) {
        also = "a second interrupt ends at once";
      }
      const bool completes = h.hold == Hold::Finish && s.signals.size() == 1;
      if (completes) says = "interrupted: stopping after the current step";
      cases.push_back({std::string(s.name) + "In" + h.Name, s.signals, h.hold, 130, h.stage, says, also, completes});
    }
  }
  // A hangup and then a termination request: the second ends the process as
  // that signal does, after writing the record.
  cases.push_back({"HangupThenTermInErase", {SIGHUP, SIGTERM}, Hold::Erase, 128 + SIGTERM, "erase",
                   "interrupted: stopping", ""});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cli, Interrupt, ::testing::ValuesIn(SignalCases()),
                         [](const auto& info) { return info.param.name; });

// The reader of --json going away (grep -m1) stops the run as an interrupt
// does: the step under way ends, the record is written, the exit code is the
// interrupt's.
TEST(Cli, OutputThatGoesAwayStopsTheRunAndKeepsTheRecord) {
  Watchdog watchdog(150s);
  TempDir dir;
  const auto file = dir.Write("app.BIN", MakeImage(kBoot + 80 * 512, "KV520T01", 6));
  const auto record = dir.path() / "record.jsonl";
  Sim sim(dir, {"--mode", "1", "--write-time", "50"});
  ASSERT_FALSE(sim.port().empty());
  const std::string script =
      R"({ "$@"; echo "exit code $?" >&2; } | grep -m1 '"stage":"write"')";
  Process shell({"/bin/sh", "-c", script, "sh", KELVOR_CLI, "flash", file.string(), "--port", sim.port(), "--json",
                 "--record", record.string()},
                DeviceEnv(dir.path()), dir.path() / "sh.out", dir.path() / "sh.err");
  EXPECT_EQ(shell.Wait(90s), 0) << shell.Err();
  EXPECT_TRUE(Contains(shell.Out(), R"("stage":"write")")) << shell.Out();
  EXPECT_TRUE(Contains(shell.Err(), "exit code 130")) << shell.Err();
  EXPECT_TRUE(Contains(shell.Err(), "interrupted at the write stage by output that went away")) << shell.Err();
  const std::vector<json> lines = RecordLines(record);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["result"], "interrupted") << lines[0];
  EXPECT_EQ(lines[0]["stage"], "write") << lines[0];
  sim.Stop();
}

struct OutputCase {
  const char* name;
  std::vector<std::string> args;  // after "flash app.BIN --port <no such port>"; {dir} is the test's directory
  EnvChanges env = {};
  std::string says;               // in stderr
};

class OutputFile : public ::testing::TestWithParam<OutputCase> {};

// A file the run would write that cannot be written is a usage error, found
// before anything touches a device (the port does not even exist: trying it
// would fail with 4), and the file a link points to is left as it was.
TEST_P(OutputFile, IsRefusedBeforeConnecting) {
  const OutputCase& c = GetParam();
  Watchdog watchdog(60s, c.name);
  TempDir dir;
  const auto file = dir.Write("app.BIN", MakeImage(kBoot + 4 * 512));
  const auto kept = dir.Write("kept.txt", {'k', 'e', 'p', 't', '\n'});
  std::filesystem::create_symlink(kept, dir.path() / "link");
  std::filesystem::create_directory(dir.path() / "a-dir");
  const auto substitute = [&dir](std::string text) {
    for (size_t at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}")) {
      text.replace(at, 5, dir.path().string());
    }
    return text;
  };
  std::vector<std::string> args = {"flash", file.string(), "--port", (dir.path() / "no-tty").string()};
  for (const std::string& arg : c.args) args.push_back(substitute(arg));
  EnvChanges env;
  for (const auto& [name, value] : c.env) env.emplace_back(name, value ? std::optional(substitute(*value)) : value);
  // The trace file of port tty2 in a run over two ports: "<trace>.<port, _ for the rest>".
  std::string suffix = (dir.path() / "tty2").string();
  for (char& ch : suffix) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  std::filesystem::create_symlink(kept, dir.path() / ("t." + suffix));

  const CliRun run = RunCli(dir, args, env, 30s);
  EXPECT_EQ(run.code, 2) << run.out << run.err;
  EXPECT_TRUE(Contains(run.err, substitute(c.says))) << substitute(c.says) << " in\n" << run.err;
  EXPECT_FALSE(Contains(run.out + run.err, "Connecting")) << run.out << run.err;
  EXPECT_EQ(ReadText(kept), "kept\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "a-dir" / "x")) << "the check left its file behind";
}

INSTANTIATE_TEST_SUITE_P(
    Cli, OutputFile,
    ::testing::Values(
        OutputCase{"TraceInMissingDirectory", {"--trace", "{dir}/missing/t"}, {}, "--trace {dir}/missing/t: cannot write it"},
        OutputCase{"TraceIsDirectory", {"--trace", "{dir}/a-dir"}, {}, "is a directory"},
        OutputCase{"TraceIsSymlink", {"--trace", "{dir}/link"}, {}, "symbolic link"},
        OutputCase{"TraceSettingInMissingDirectory", {}, {{"KELVOR_MCU_TRACE", "{dir}/missing/x"}}, "KELVOR_MCU_TRACE"},
        OutputCase{"RecordInMissingDirectory", {"--record", "{dir}/missing/r"}, {}, "--record"},
        OutputCase{"RecordIsDirectory", {"--record", "{dir}/a-dir"}, {}, "is a directory"},
        OutputCase{"RecordIsSymlink", {"--record", "{dir}/link"}, {}, "symbolic link"},
        OutputCase{"RecordOfSeveralPorts", {"--port", "{dir}/tty2", "--record", "{dir}/missing/r"}, {}, "--record"},
        OutputCase{"TraceOfOnePortIsSymlink", {"--port", "{dir}/tty2", "--trace", "{dir}/t"}, {}, "symbolic link"},
        // Only the file itself is checked: a fine file leaves nothing behind.
        OutputCase{"CheckLeavesNoFile", {"--trace", "{dir}/a-dir/x", "--record", "{dir}/missing/r"}, {}, "--record"}),
    [](const auto& info) { return std::string(info.param.name); });

// A malformed key is refused before any device is touched (the port does not
// even exist), naming its variable; info, which never unlocks or finishes,
// does not depend on the keys.
TEST(Cli, MalformedKeysAreRefusedBeforeConnecting) {
  Watchdog watchdog(120s);
  TempDir dir;
  const auto file = dir.Write("app.BIN", MakeImage(kBoot + 4 * 512));
  const std::vector<std::pair<std::string, std::string>> keys = {{"KELVOR_MCU_UNLOCK_WORD", "KVUNL"},
                                                                  {"KELVOR_MCU_FINISH_SEAL", "4B56F153"}};
  Sim sim(dir, {"--mode", "1"});
  ASSERT_FALSE(sim.port().empty());
  for (const auto& [variable, value] : keys) {
    SCOPED_TRACE(variable);
    EnvChanges env = DeviceEnv(dir.path());
    env.emplace_back(variable, value);
    Process flash({KELVOR_CLI, "flash", file.string(), "--port", (dir.path() / "no-tty").string(), "--json"}, env,
                  dir.path() / "flash.out", dir.path() / "flash.err");
    EXPECT_EQ(flash.Wait(60s), 2) << flash.Out() << flash.Err();
    EXPECT_TRUE(Contains(flash.Err(), "the " + variable + " variable is malformed")) << flash.Err();
    EXPECT_FALSE(Contains(flash.Out() + flash.Err(), "connect")) << flash.Out() << flash.Err();
    const json result = json::parse(flash.Out().substr(0, flash.Out().find('\n')), nullptr, false);
    EXPECT_EQ(result.value("stage", ""), "usage") << flash.Out();

    Process info({KELVOR_CLI, "info", "--port", sim.port()}, env, dir.path() / "info.out", dir.path() / "info.err");
    EXPECT_EQ(info.Wait(60s), 0) << info.Out() << info.Err();
    EXPECT_TRUE(Contains(info.Out(), "KV520-SIM-0001")) << info.Out();
  }
  sim.Stop();
}

// convert never writes over its input, however the output names it.
TEST(Cli, ConvertRefusesToOverwriteItsInput) {
  Watchdog watchdog(60s);
  TempDir dir;
  const std::vector<uint8_t> hex = IntelHex(MakeImage(kBoot + 1024));
  const auto file = dir.Write("app.hex", hex);
  std::filesystem::create_hard_link(file, dir.path() / "hard.hex");
  std::filesystem::create_symlink(file, dir.path() / "link.BIN");
  for (const auto& out : {file, dir.path() / "." / "app.hex", dir.path() / "hard.hex", dir.path() / "link.BIN"}) {
    const CliRun run = RunCli(dir, {"convert", file.string(), out.string()}, {}, 30s);
    EXPECT_EQ(run.code, 2) << out << "\n" << run.out << run.err;
    EXPECT_TRUE(Contains(run.err, "is the input file")) << run.err;
    EXPECT_TRUE(ReadBytes(file) == hex) << out;
  }
}

// A FIFO named as the image is refused at once, by every command that reads
// one (opening it would wait for a writer that never comes).
TEST(Cli, FifoImageIsRefusedWithoutWaiting) {
  Watchdog watchdog(90s);
  TempDir dir;
  const auto fifo = dir.path() / "fifo.BIN";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<std::vector<std::string>> commands = {
      {"flash", fifo.string(), "--port", (dir.path() / "no-tty").string()},
      {"inspect", fifo.string()},
      {"convert", fifo.string(), (dir.path() / "out.BIN").string()},
  };
  for (const auto& args : commands) {
    const CliRun run = RunCli(dir, args, {}, 30s);
    EXPECT_EQ(run.code, 3) << args[0] << "\n" << run.out << run.err;
    EXPECT_TRUE(Contains(run.err, "is a FIFO, not an image file")) << args[0] << ": " << run.err;
  }
}

constexpr char kPrlimit[] = "/usr/bin/prlimit";

// Runs kelvor-mcu-update under a limit of `bytes` on the size of the files it
// writes (RLIMIT_FSIZE): writes past it fall short, as on a full disk.
CliRun RunLimited(const TempDir& dir, size_t bytes, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kPrlimit, "--fsize=" + std::to_string(bytes), KELVOR_CLI};
  argv.insert(argv.end(), args.begin(), args.end());
  Process process(argv, DeviceEnv(dir.path()), dir.path() / "limited.out", dir.path() / "limited.err");
  CliRun run;
  run.code = process.Wait(90s).value_or(-1);
  run.out = process.Out();
  run.err = process.Err();
  return run;
}

// A record that does not fit whole is cut back to where its line began, so
// the next run's record starts on a line of its own.
TEST(Cli, RecordThatDoesNotFitLeavesNoTornLine) {
  if (::access(kPrlimit, X_OK) != 0) GTEST_SKIP() << "prlimit is not installed (Debian: util-linux)";
  Watchdog watchdog(150s);
  TempDir dir;
  const auto file = dir.Write("app.BIN", MakeImage(kBoot + 4 * 512));
  const auto record = dir.path() / "record.jsonl";
  // Earlier records up to 100 bytes below the limit.
  constexpr size_t kLimit = 20000;
  const std::string earlier = R"({"earlier":true})" "\n";
  std::string filler;
  while (filler.size() + earlier.size() <= kLimit - 100) filler += earlier;
  dir.Write("record.jsonl", {filler.begin(), filler.end()});
  Sim sim(dir, {"--mode", "1"});
  ASSERT_FALSE(sim.port().empty());

  const CliRun full = RunLimited(dir, kLimit, {"flash", file.string(), "--port", sim.port(), "--record", record.string()});
  EXPECT_EQ(full.code, 1) << full.out << full.err;
  EXPECT_TRUE(Contains(full.out, "Update finished")) << full.out;
  EXPECT_TRUE(Contains(full.err, "cannot append the record")) << full.err;
  EXPECT_TRUE(Contains(full.err, "the partial line was removed")) << full.err;
  EXPECT_EQ(ReadText(record), filler);

  const CliRun next = RunCli(dir, {"flash", file.string(), "--port", sim.port(), "--record", record.string()});
  EXPECT_EQ(next.code, 0) << next.out << next.err;
  const std::vector<json> lines = RecordLines(record);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["result"], "ok") << lines.back();
  sim.Stop();
}

// A trace cut short by a full disk says so in its last line; the run warns
// and its own result stands.
TEST(Cli, TraceCutShortSaysSoAndTheRunWarns) {
  if (::access(kPrlimit, X_OK) != 0) GTEST_SKIP() << "prlimit is not installed (Debian: util-linux)";
  Watchdog watchdog(150s);
  TempDir dir;
  const auto file = dir.Write("app.BIN", MakeImage(kBoot + 40 * 512));
  const auto trace = dir.path() / "wire.txt";
  Sim sim(dir, {"--mode", "1"});
  ASSERT_FALSE(sim.port().empty());
  constexpr size_t kLimit = 4096;
  const CliRun run = RunLimited(dir, kLimit, {"flash", file.string(), "--port", sim.port(), "--trace", trace.string()});
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_TRUE(Contains(run.err, "warning: the wire trace is incomplete")) << run.err;
  const std::string text = ReadText(trace);
  EXPECT_LE(text.size(), kLimit);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
  EXPECT_TRUE(Contains(last, "-- trace cut short: writing it failed")) << last;
  sim.Stop();
}

}  // namespace
}  // namespace kelvor::test
