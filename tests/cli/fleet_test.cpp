// kelvor-mcu-update flash over several ports: virtual devices on ptys, named
// through --link so that one quoted pattern finds them all.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli_harness.h"

namespace kelvor::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr uint32_t kBoot = 0x10000;
constexpr uint32_t kAppSize = 12 * 512 + 100;

// Devices linked as DIR/ttyFLEET<n>; `faults[n]` are extra arguments of the n-th.
class Devices {
 public:
  Devices(const TempDir& dir, const std::vector<std::vector<std::string>>& extra) {
    for (size_t i = 0; i < extra.size(); ++i) {
      const std::string link = (dir.path() / ("ttyFLEET" + std::to_string(i))).string();
      std::vector<std::string> args = {"--mode", "1", "--link", link};
      args.insert(args.end(), extra[i].begin(), extra[i].end());
      sims_.push_back(std::make_unique<Sim>(dir, args));
      links_.push_back(link);
    }
    pattern_ = (dir.path() / "ttyFLEET*").string();
  }
  const std::string& pattern() const { return pattern_; }
  const std::string& link(size_t i) const { return links_[i]; }
  Sim& sim(size_t i) { return *sims_[i]; }
  size_t size() const { return sims_.size(); }

 private:
  std::vector<std::unique_ptr<Sim>> sims_;
  std::vector<std::string> links_;
  std::string pattern_;
};

bool HoldsApplication(const std::vector<uint8_t>& flash, const std::vector<uint8_t>& image) {
  return flash.size() >= image.size() && std::equal(image.begin() + kBoot, image.end(), flash.begin() + kBoot);
}

const std::vector<std::string> kSilent = {"--id", "silent", "--device-info", "silent"};
// Writes five blocks, then every write is refused.
const std::vector<std::string> kFailsMidWrite = {"--fault", "boot:write:status:0@5"};

struct FleetCase {
  const char* name;
  std::vector<std::vector<std::string>> devices;
  std::vector<std::string> args;
  std::vector<int> codes;  // each device's exit code in its row
  std::vector<std::string> results;
  int exit_code;
};

class Fleet : public ::testing::TestWithParam<FleetCase> {};

// Every device ends with its own row; the others complete whatever one does.
TEST_P(Fleet, EachDeviceGetsItsRow) {
  const FleetCase& c = GetParam();
  Watchdog watchdog(170s, c.name);
  TempDir dir;
  const auto image = MakeImage(kBoot + kAppSize, "KV520T01", 5);
  const auto file = dir.Write("app.BIN", image);
  Devices devices(dir, c.devices);
  std::vector<std::string> args = {"flash", file.string(), "--port", devices.pattern(), "--verify", "--json"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const CliRun run = RunCli(dir, args, {}, 150s);
  EXPECT_EQ(run.code, c.exit_code) << run.out << run.err;

  const std::vector<json> events = JsonLines(run.out);
  ASSERT_FALSE(events.empty());
  for (const json& e : events) EXPECT_TRUE(e.contains("port")) << e;
  const json& result = events.back();
  ASSERT_EQ(result["event"], "result") << result;
  EXPECT_EQ(result["exit_code"], c.exit_code);
  ASSERT_EQ(result["devices"].size(), devices.size()) << result;
  for (size_t i = 0; i < devices.size(); ++i) {
    const json& row = result["devices"][i];
    EXPECT_EQ(row["port"], devices.link(i)) << row;
    EXPECT_EQ(row["exit_code"], c.codes[i]) << row;
    EXPECT_EQ(row["result"], c.results[i]) << row;
    const bool flashed = HoldsApplication(devices.sim(i).Stop(), image);
    EXPECT_EQ(flashed, c.codes[i] == 0) << devices.link(i);
  }

  // --jobs 2: a third device starts only after one of the first two ended.
  if (std::find(c.args.begin(), c.args.end(), "--jobs") != c.args.end()) {
    std::set<std::string> running;
    size_t most = 0;
    for (const json& e : events) {
      if (e["port"].is_null()) continue;
      if (e["event"] == "result") {
        running.erase(e["port"].get<std::string>());
      } else {
        running.insert(e["port"].get<std::string>());
      }
      most = std::max(most, running.size());
    }
    EXPECT_EQ(most, 2u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cli, Fleet,
    ::testing::Values(
        FleetCase{"FourDevices", {{}, {}, {}, {}}, {}, {0, 0, 0, 0}, {"ok", "ok", "ok", "ok"}, 0},
        FleetCase{"SilentAndFailingMidWrite",
                  {{}, kSilent, kFailsMidWrite, {}},
                  {},
                  {0, 4, 6, 0},
                  {"ok", "failed", "failed", "ok"},
                  10},
        FleetCase{"TwoAtATime", {{}, kFailsMidWrite, {}, {}}, {"--jobs", "2"}, {0, 6, 0, 0},
                  {"ok", "failed", "ok", "ok"}, 10},
        FleetCase{"SilentSkipped", {{}, kSilent, {}}, {"--skip-silent"}, {0, 4, 0}, {"ok", "skipped", "ok"}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// --port auto:PATTERN --all: every port where a device answers, each row
// naming the device; a silent port is not among them.
TEST(Cli, FleetOfEveryAnsweringPort) {
  Watchdog watchdog(150s);
  TempDir dir;
  const auto image = MakeImage(kBoot + kAppSize, "KV520T01", 5);
  const auto file = dir.Write("app.BIN", image);
  Devices devices(dir, {{}, kSilent, {}});
  const CliRun run =
      RunCli(dir, {"flash", file.string(), "--port", "auto:" + devices.pattern(), "--all", "--json"}, {}, 120s);
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  const std::vector<json> events = JsonLines(run.out);
  ASSERT_FALSE(events.empty());
  const json& result = events.back();
  ASSERT_EQ(result["devices"].size(), 2u) << result;
  for (const json& row : result["devices"]) {
    EXPECT_NE(row["port"], devices.link(1)) << row;
    EXPECT_EQ(row["result"], "ok") << row;
    EXPECT_TRUE(row["device"].is_string() && row["device"].get<std::string>().starts_with("KV520")) << row;
  }
  EXPECT_TRUE(HoldsApplication(devices.sim(0).Stop(), image));
  EXPECT_FALSE(HoldsApplication(devices.sim(1).Stop(), image));
  EXPECT_TRUE(HoldsApplication(devices.sim(2).Stop(), image));
}

// Piped, every line names its port, and a table ends the run.
TEST(Cli, FleetPlainLinesNameTheirPort) {
  Watchdog watchdog(120s);
  TempDir dir;
  const auto file = dir.Write("app.BIN", MakeImage(kBoot + kAppSize, "KV520T01", 5));
  Devices devices(dir, {{}, kFailsMidWrite});
  const CliRun run = RunCli(dir, {"flash", "-p", devices.link(0), file.string(), "-p", devices.link(1)}, {}, 100s);
  EXPECT_EQ(run.code, 10) << run.out << run.err;
  std::istringstream lines(run.out);
  std::string line;
  size_t prefixed = 0;
  while (std::getline(lines, line) && !line.empty()) {
    if (line.starts_with("Loading") || line.starts_with("Updating")) continue;
    EXPECT_TRUE(line.starts_with(devices.link(0) + ": ") || line.starts_with(devices.link(1) + ": ")) << line;
    ++prefixed;
  }
  EXPECT_GT(prefixed, 4u) << run.out;
  EXPECT_TRUE(Contains(run.out, "Port")) << run.out;
  EXPECT_TRUE(Contains(run.out, "Retries")) << run.out;
  EXPECT_TRUE(Contains(run.out, devices.link(1) + ": writing block 6 of 13")) << run.out;
  EXPECT_TRUE(Contains(run.err, "1 of 2 devices failed")) << run.err;
  devices.sim(0).Stop();
  devices.sim(1).Stop();
}

// A device named twice, as a link and as its target, or by two patterns that
// overlap, is updated once: not a second run that finds its port busy.
TEST(Cli, ADeviceNamedTwiceIsOneDevice) {
  Watchdog watchdog(120s);
  TempDir dir;
  const auto file = dir.Write("app.BIN", MakeImage(kBoot + kAppSize, "KV520T01", 5));
  Devices devices(dir, {{}, {}});
  const CliRun once = RunCli(dir, {"flash", file.string(), "-p", devices.link(0), "-p", devices.sim(0).port()});
  EXPECT_EQ(once.code, 0) << once.out << once.err;
  EXPECT_FALSE(Contains(once.out + once.err, "Updating 2 devices")) << once.out;

  const CliRun twice = RunCli(dir, {"flash", file.string(), "--json", "-p", devices.pattern(), "-p", devices.link(1)});
  EXPECT_EQ(twice.code, 0) << twice.out << twice.err;
  const json result = JsonLines(twice.out).back();
  ASSERT_TRUE(result.contains("devices")) << result;
  EXPECT_EQ(result["devices"].size(), 2u) << result;
  devices.sim(0).Stop();
  devices.sim(1).Stop();
}

// The run is one process: no child process, and beside its main thread at
// least one for each device.
void ExpectOneProcess(pid_t cli, size_t devices) {
  EXPECT_EQ(ChildrenOf(cli), std::vector<pid_t>{}) << "a child process";
  const std::string status = ReadProcessFile("/proc/" + std::to_string(cli) + "/status");
  const size_t at = status.find("Threads:");
  ASSERT_NE(at, std::string::npos) << status;
  EXPECT_GT(std::stoul(status.substr(at + 8)), devices) << status;
}

// Ctrl-C once: every device stops at its next step and each device's state is
// shown; twice: the tool ends at once.
TEST(Cli, FleetInterruptOnceAndTwice) {
  Watchdog watchdog(170s);
  for (const int interrupts : {1, 2}) {
    SCOPED_TRACE(interrupts);
    TempDir dir;
    const auto file = dir.Write("app.BIN", MakeImage(kBoot + 40 * 512, "KV520T01", 3));
    // Once: slow block replies keep every write loop busy. Twice: a long erase
    // keeps every device inside one step, where the first Ctrl-C cannot stop it.
    const std::vector<std::string> slow =
        interrupts == 1 ? std::vector<std::string>{"--fault", "boot:write:delay:150"}
                        : std::vector<std::string>{"--erase-time", "15000"};
    Devices devices(dir, {slow, slow, slow});
    Process cli({KELVOR_CLI, "flash", file.string(), "--port", devices.pattern(), "--json"}, {},
                dir.path() / "cli.out", dir.path() / "cli.err");
    const std::string stage = interrupts == 1 ? R"("stage":"write")" : R"("stage":"erase")";
    const auto all_busy = [&](const std::string& out) {
      for (size_t i = 0; i < devices.size(); ++i) {
        if (!Contains(out, R"({"port":")" + devices.link(i) + R"(","event":"stage",)" + stage)) return false;
      }
      return true;
    };
    ASSERT_TRUE(cli.WaitForOutput(all_busy, 60s)) << cli.Out() << cli.Err();
    ExpectOneProcess(cli.pid(), devices.size());

    cli.Signal(SIGINT);
    if (interrupts == 2) {
      ASSERT_TRUE(cli.WaitForOutput([](const std::string& out) { return Contains(out, R"("event":"interrupt")"); },
                                    30s))
          << cli.Out();
      cli.Signal(SIGINT);
    }
    const std::optional<int> code = cli.Wait(60s);
    EXPECT_EQ(code, 130) << cli.Out() << cli.Err();

    const std::vector<json> events = JsonLines(cli.Out());
    ASSERT_FALSE(events.empty());
    if (interrupts == 1) {
      const json& result = events.back();
      ASSERT_EQ(result["event"], "result") << result;
      for (const json& row : result["devices"]) {
        EXPECT_EQ(row["result"], "interrupted") << row;
        EXPECT_EQ(row["stage"], "write") << row;
        EXPECT_EQ(row["exit_code"], 130) << row;
      }
      // Each device's state when the interrupt came.
      const auto interrupt = std::find_if(events.begin(), events.end(),
                                          [](const json& e) { return e["event"] == "interrupt"; });
      ASSERT_NE(interrupt, events.end());
      ASSERT_EQ((*interrupt)["devices"].size(), devices.size()) << *interrupt;
      for (const json& state : (*interrupt)["devices"]) {
        EXPECT_TRUE(Contains(state["state"], "Writing")) << state;
      }
    } else {
      // Ended at once: no device got to its own result, but the run's table
      // says where each stopped.
      for (size_t i = 0; i + 1 < events.size(); ++i) EXPECT_NE(events[i]["event"], "result") << events[i];
      const json& result = events.back();
      ASSERT_EQ(result["event"], "result") << result;
      EXPECT_TRUE(result["port"].is_null()) << result;
      ASSERT_EQ(result["devices"].size(), devices.size()) << result;
      for (const json& row : result["devices"]) EXPECT_EQ(row["exit_code"], 130) << row;
    }
    for (size_t i = 0; i < devices.size(); ++i) devices.sim(i).Stop();
  }
}

std::vector<json> Records(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<json> records;
  std::string line;
  while (std::getline(in, line)) {
    try {
      records.push_back(json::parse(line));
    } catch (const json::exception& error) {
      ADD_FAILURE() << "not a JSON line: " << line;
    }
  }
  return records;
}

// Two runs share one record file at once: every device gets one whole line.
TEST(Cli, RecordsFromTwoRunsAtOnce) {
  Watchdog watchdog(170s);
  TempDir dir;
  const auto image = MakeImage(kBoot + kAppSize, "KV520T01", 9);
  const auto file = dir.Write("app.BIN", image);
  const auto record = dir.path() / "station.jsonl";
  {
    std::ofstream earlier(record);
    earlier << R"({"earlier":true})" << "\n";
  }
  Devices devices(dir, {{}, {}, {}, kSilent});
  std::vector<std::unique_ptr<Process>> runs;
  for (const size_t first : {0u, 2u}) {
    runs.push_back(std::make_unique<Process>(
        std::vector<std::string>{KELVOR_CLI, "flash", file.string(), "-p", devices.link(first), "-p",
                                 devices.link(first + 1), "--record", record.string(), "--quiet"},
        EnvChanges{}, dir.path() / ("run" + std::to_string(first) + ".out"),
        dir.path() / ("run" + std::to_string(first) + ".err")));
  }
  EXPECT_EQ(runs[0]->Wait(120s), 0) << runs[0]->Err();
  EXPECT_EQ(runs[1]->Wait(120s), 10) << runs[1]->Err();

  const std::vector<json> records = Records(record);
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0], json::parse(R"({"earlier":true})"));  // never truncated
  std::map<std::string, json> by_port;
  for (size_t i = 1; i < records.size(); ++i) by_port[records[i]["port"]] = records[i];
  ASSERT_EQ(by_port.size(), 4u);
  for (size_t i = 0; i < devices.size(); ++i) {
    const json& r = by_port[devices.link(i)];
    for (const char* field : {"time", "host", "tool_version", "library_version", "adapter_serial", "device",
                              "durations", "retries"}) {
      EXPECT_TRUE(r.contains(field)) << field << " in " << r;
    }
    EXPECT_TRUE(r["time"].get<std::string>().ends_with("Z")) << r;
    EXPECT_EQ(r["image"]["path"], file.string());
    EXPECT_EQ(r["image"]["size"], image.size());
    EXPECT_EQ(r["image"]["version"], "KV520T01");
    EXPECT_EQ(r["image"]["sha256"].get<std::string>().size(), 64u);
    const bool silent = i == 3;
    EXPECT_EQ(r["result"], silent ? "failed" : "ok") << r;
    EXPECT_EQ(r["exit_code"], silent ? 4 : 0) << r;
    EXPECT_EQ(r["stage"], silent ? "connect" : "finish") << r;
    EXPECT_EQ(r["device"].is_object(), !silent) << r;  // the identity the device gave
    if (!silent) {
      for (const char* stage : {"load", "connect", "erase", "write", "finish"}) {
        EXPECT_TRUE(r["durations"].contains(stage)) << stage << " in " << r;
      }
    }
    devices.sim(i).Stop();
  }
}

// The processes that still run on the ports in `dir`, other than the
// virtual devices themselves: a run that ended leaves none behind. Found by
// their command lines, so that a run beside this one does not count.
std::vector<pid_t> RunsStillOnThePorts(const TempDir& dir) {
  const std::string ports = dir.path().string() + "/";
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A zombie's command line reads empty: it has ended.
    const std::string bytes = ReadProcessFile(entry.path() / "cmdline");
    std::vector<std::string> args;
    std::string arg;
    for (const char byte : bytes) {
      if (byte == '\0') {
        args.push_back(arg);
        arg.clear();
      } else {
        arg += byte;
      }
    }
    if (args.empty() || args[0] == KELVOR_SIM) continue;
    const bool ours = std::any_of(args.begin() + 1, args.end(), [&](const std::string& a) {
      return a.find(ports) != std::string::npos;
    });
    if (ours) found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

// How each of eight devices in one run ends: four sound ones among four that
// fail each in its own way. The image has seven blocks; each fault in the
// write loop strikes at the fourth.
struct Outcome {
  const char* what;
  std::vector<std::string> sim_args;
  std::string result;
  std::string stage;
  int exit_code;
  std::string where;  // in the device's message
};

const std::vector<Outcome> kEight = {
    {"sound", {}, "ok", "finish", 0, ""},
    {"silent", kSilent, "failed", "connect", 4, "no KV520 device answered"},
    {"sound", {}, "ok", "finish", 0, ""},
    // Gone from the line, as an adapter pulled out, as the fourth block arrives.
    {"unplugged", {"--fault", "boot:write:unplug@3"}, "failed", "write", 6, "block 4 of 7"},
    {"sound", {}, "ok", "finish", 0, ""},
    // Every reply to the fourth block fails its CRC, the two retries' too.
    {"corrupted", {"--fault", "boot:write:bad-crc@3"}, "failed", "write", 6, "block 4 of 7"},
    // Restarts after acknowledging the fourth block: back in its boot loader,
    // locked, it refuses the fifth. The library unlocks once per run, so the
    // retries cannot help: a clean failure at the write.
    {"restarted", {"--fault", "boot:write:restartx1@3"}, "failed", "write", 6, "block 5 of 7"},
    {"sound", {}, "ok", "finish", 0, ""},
};
constexpr uint32_t kSevenBlocks = 6 * 512 + 100;

std::vector<std::vector<std::string>> SimArgs(const std::vector<Outcome>& outcomes,
                                              const std::vector<std::string>& sound) {
  std::vector<std::vector<std::string>> args;
  for (const Outcome& o : outcomes) args.push_back(o.exit_code == 0 ? sound : o.sim_args);
  return args;
}

// One record line per device, each with its port.
std::map<std::string, json> RecordsByPort(const std::filesystem::path& file, size_t devices) {
  const std::vector<json> records = Records(file);
  EXPECT_EQ(records.size(), devices);
  std::map<std::string, json> by_port;
  for (const json& r : records) by_port[r.value("port", "")] = r;
  EXPECT_EQ(by_port.size(), records.size()) << "a port recorded twice";
  return by_port;
}

// A fault stays in its device: the sound ones complete and verify, each
// faulty one fails with its own stage (in its events, the final rows and the
// record), and nothing of the run outlives it.
TEST(FleetIsolation, FaultsStayInTheirDevice) {
  Watchdog watchdog(170s);
  TempDir dir;
  const auto image = MakeImage(kBoot + kSevenBlocks, "KV520T01", 17);
  const auto file = dir.Write("app.BIN", image);
  const auto record = dir.path() / "station.jsonl";
  Devices devices(dir, SimArgs(kEight, {}));
  const CliRun run = RunCli(dir,
                            {"flash", file.string(), "--port", devices.pattern(), "--verify", "--json", "--retries",
                             "2", "--record", record.string()},
                            {}, 150s);
  EXPECT_EQ(run.code, 10) << run.out << run.err;
  EXPECT_EQ(RunsStillOnThePorts(dir), std::vector<pid_t>{});

  const std::vector<json> events = JsonLines(run.out);
  ASSERT_FALSE(events.empty());
  const json& end = events.back();
  ASSERT_EQ(end["event"], "result") << end;
  EXPECT_EQ(end["exit_code"], 10);
  EXPECT_EQ(end["failed"], 4);
  ASSERT_EQ(end["devices"].size(), kEight.size()) << end;
  const auto records = RecordsByPort(record, kEight.size());

  for (size_t i = 0; i < kEight.size(); ++i) {
    const Outcome& o = kEight[i];
    const std::string& port = devices.link(i);
    SCOPED_TRACE(port + " (" + o.what + ")");
    // The device's own result event, as its run sent it.
    std::vector<json> results;
    for (const json& e : events) {
      if (e.contains("port") && e["port"] == port && e["event"] == "result") results.push_back(e);
    }
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].value("exit_code", -1), o.exit_code) << results[0];
    if (o.exit_code != 0) {
      EXPECT_EQ(results[0].value("stage", ""), o.stage) << results[0];
    }

    ASSERT_TRUE(records.count(port));
    for (const json& row : {end["devices"][i], records.at(port)}) {
      EXPECT_EQ(row["port"], port) << row;
      EXPECT_EQ(row["result"], o.result) << row;
      EXPECT_EQ(row["stage"], o.stage) << row;
      EXPECT_EQ(row["exit_code"], o.exit_code) << row;
      EXPECT_TRUE(Contains(row.value("message", ""), o.where)) << row;
    }
    // Every retry of a block is spent before the corrupted one gives up.
    if (std::string(o.what) == "corrupted" || std::string(o.what) == "restarted") {
      EXPECT_EQ(end["devices"][i]["retries"], 2) << end["devices"][i];
    }
    if (o.exit_code == 0) {
      EXPECT_EQ(end["devices"][i]["retries"], 0) << end["devices"][i];
      EXPECT_TRUE(records.at(port)["durations"].contains("verify")) << records.at(port);
    }
    EXPECT_EQ(HoldsApplication(devices.sim(i).Stop(), image), o.exit_code == 0);
  }
}

// The same run stopped in its write loop by Ctrl-C twice: the tool ends at
// once, in the middle of every device's step, and still records every device.
TEST(FleetIsolation, InterruptedTwiceStillRecordsEveryDevice) {
  Watchdog watchdog(170s);
  TempDir dir;
  // Forty blocks at 1.5 s each (inside the 2 s a reply may take): the first
  // Ctrl-C finds every sound device in the middle of its write loop and of a
  // block, however late it comes.
  const auto file = dir.Write("app.BIN", MakeImage(kBoot + 40 * 512, "KV520T01", 17));
  const auto record = dir.path() / "station.jsonl";
  Devices devices(dir, SimArgs(kEight, {"--fault", "boot:write:delay:1500"}));
  Process cli({KELVOR_CLI, "flash", file.string(), "--port", devices.pattern(), "--json", "--record",
               record.string()},
              {{"KELVOR_MCU_PORT", std::nullopt},
               {"KELVOR_MCU_UNLOCK_WORD", std::nullopt},
               {"KELVOR_MCU_FINISH_SEAL", std::nullopt}},
              dir.path() / "cli.out", dir.path() / "cli.err");
  const auto writing = [&](const std::string& out) {
    for (size_t i = 0; i < kEight.size(); ++i) {
      if (kEight[i].exit_code != 0) continue;
      if (!Contains(out, R"({"port":")" + devices.link(i) + R"(","event":"stage","stage":"write")")) return false;
    }
    return true;
  };
  ASSERT_TRUE(cli.WaitForOutput(writing, 90s)) << cli.Out() << cli.Err();
  ExpectOneProcess(cli.pid(), kEight.size());

  cli.Signal(SIGINT);
  ASSERT_TRUE(
      cli.WaitForOutput([](const std::string& out) { return Contains(out, R"("event":"interrupt")"); }, 30s))
      << cli.Out() << cli.Err();
  cli.Signal(SIGINT);
  EXPECT_EQ(cli.Wait(60s), 130) << cli.Out() << cli.Err();
  EXPECT_EQ(RunsStillOnThePorts(dir), std::vector<pid_t>{});

  // Each device where it was: a sound one in its write loop, a faulty one
  // failed in its stage or stopped on the way there.
  const auto records = RecordsByPort(record, kEight.size());
  for (size_t i = 0; i < kEight.size(); ++i) {
    const Outcome& o = kEight[i];
    const std::string& port = devices.link(i);
    SCOPED_TRACE(port + " (" + o.what + ")");
    ASSERT_TRUE(records.count(port));
    const json& r = records.at(port);
    if (o.exit_code == 0 || r["result"] == "interrupted") {
      EXPECT_EQ(r["result"], "interrupted") << r;
      EXPECT_EQ(r["exit_code"], 130) << r;
      if (o.exit_code == 0) {
        EXPECT_EQ(r["stage"], "write") << r;
      }
    } else {
      EXPECT_EQ(r["result"], o.result) << r;
      EXPECT_EQ(r["stage"], o.stage) << r;
      EXPECT_EQ(r["exit_code"], o.exit_code) << r;
    }
    devices.sim(i).Stop();
  }
}

}  // namespace
}  // namespace kelvor::test
