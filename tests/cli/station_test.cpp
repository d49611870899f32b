// kelvor-mcu-update station: a real station process watching a temporary
// folder, where real virtual devices are plugged in and out through --link
// (SIGUSR2 pulls one out or puts it back).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli_harness.h"

namespace kelvor::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr uint32_t kBoot = 0x10000;
constexpr uint32_t kAppSize = 16 * 512 + 100;

// The complete lines of `text` that are JSON.
std::vector<json> Events(const std::string& text) {
  std::vector<json> events;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (in.eof()) break;  // not ended yet
    json event = json::parse(line, nullptr, false);
    if (!event.is_discarded()) events.push_back(std::move(event));
  }
  return events;
}

bool Is(const json& event, const std::string& port, const std::string& kind, const std::string& status = "") {
  return event.value("port", json()).is_string() && event["port"] == port && event.value("event", "") == kind &&
         (status.empty() || event.value("status", "") == status);
}

size_t Count(const std::string& out, const std::string& port, const std::string& kind,
             const std::string& status = "") {
  size_t count = 0;
  for (const json& event : Events(out)) count += Is(event, port, kind, status);
  return count;
}

std::vector<json> Records(const std::filesystem::path& file) {
  std::vector<json> records;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) records.push_back(json::parse(line));
  return records;
}

std::string Serial(const json& record) { return record["device"]["device_info"].value("text_d", ""); }

// A virtual device in update mode (no mode switch to wait for), by its serial.
class Device {
 public:
  Device(const TempDir& dir, const std::string& link, const std::string& serial,
         const std::vector<std::string>& extra = {})
      : link_(link) {
    const std::string stem = (dir.path() / ("sim-" + serial + "-" + std::to_string(++count_))).string();
    dump_ = stem + ".flash";
    std::vector<std::string> argv = {KELVOR_SIM, "--mode", "1", "--serial", serial, "--dump", dump_};
    if (!link.empty()) argv.insert(argv.end(), {"--link", link});
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_ = std::make_unique<Process>(argv, EnvChanges{}, stem + ".out", stem + ".err");
    EXPECT_TRUE(WaitForLines(1)) << process_->Err();
  }
  // SIGUSR2: out, or back in (a fresh power-on); waits until it says so.
  void Toggle() {
    const size_t lines = Lines();
    process_->Signal(SIGUSR2);
    EXPECT_TRUE(WaitForLines(lines + 1)) << process_->Err();
  }
  std::string LastLine() const {
    std::istringstream in(process_->Out());
    std::string line;
    std::string last;
    while (std::getline(in, line)) last = line;
    return last;
  }
  // SIGUSR1: a power cycle on the same pty.
  void PowerCycle() {
    const size_t lines = Lines();
    process_->Signal(SIGUSR1);
    EXPECT_TRUE(WaitForLines(lines + 1)) << process_->Err();
  }
  // How often the device has been asked for its device information (with --trace).
  size_t InfoRequests() const {
    const std::string err = process_->Err();
    size_t count = 0;
    for (size_t at = err.find(kInfoRequest); at != std::string::npos; at = err.find(kInfoRequest, at + 1)) ++count;
    return count;
  }
  bool WaitForInfoRequests(size_t count, std::chrono::seconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (InfoRequests() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }
  std::vector<uint8_t> Stop() {
    process_->Signal(SIGTERM);
    EXPECT_EQ(process_->Wait(30s), 0);
    return ReadBytes(dump_);
  }

 private:
  size_t Lines() const {
    const std::string out = process_->Out();
    return size_t(std::count(out.begin(), out.end(), '\n'));
  }
  bool WaitForLines(size_t lines) {
    return process_->WaitForOutput(
        [lines](const std::string& out) { return size_t(std::count(out.begin(), out.end(), '\n')) >= lines; }, 20s);
  }

  static constexpr char kInfoRequest[] = "req 03 02 02";
  static inline int count_ = 0;
  std::string link_;
  std::string dump_;
  std::unique_ptr<Process> process_;
};

bool HoldsApplication(const std::vector<uint8_t>& flash, const std::vector<uint8_t>& image) {
  return flash.size() >= image.size() && std::equal(image.begin() + kBoot, image.end(), flash.begin() + kBoot);
}

class Station {
 public:
  Station(const TempDir& dir, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {KELVOR_CLI, "station"};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string stem = (dir.path() / "station").string();
    process_ = std::make_unique<Process>(argv, EnvChanges{{"KELVOR_MCU_PORT", std::nullopt}}, stem + ".out",
                                         stem + ".err");
    EXPECT_TRUE(WaitFor([](const std::string& out) { return out.find("\"station\"") != std::string::npos; }))
        << Err();
  }
  bool WaitFor(const std::function<bool(const std::string&)>& ready, std::chrono::seconds limit = 60s) {
    return process_->WaitForOutput(ready, limit);
  }
  // Until `port` has had `count` events of this kind.
  bool WaitForEvent(const std::string& port, const std::string& kind, const std::string& status, size_t count = 1) {
    return WaitFor([&](const std::string& out) { return Count(out, port, kind, status) >= count; });
  }
  void Signal(int signal) { process_->Signal(signal); }
  std::optional<int> Wait() { return process_->Wait(90s); }
  std::string Out() const { return process_->Out(); }
  std::string Err() const { return process_->Err(); }

 private:
  std::unique_ptr<Process> process_;
};

// The unit-end event of `port`'s `n`-th unit.
json UnitEnd(const std::string& out, const std::string& port, size_t n = 0) {
  for (const json& event : Events(out)) {
    if (Is(event, port, "unit", "end") && n-- == 0) return event;
  }
  return json();
}

std::string TodayUtc() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", std::gmtime(&t));
  return text;
}

// Boards plugged in one after another: each new serial number is updated
// once; one that passed today (in the record from an earlier run, or in this
// run) is refused and recorded so; the first Ctrl-C with nothing running
// stops, with the "some failed" status because of the refusals.
TEST(Station, UpdatesEachBoardOnceAndRefusesDuplicateSerials) {
  Watchdog watchdog(170s, "station main");
  TempDir dir;
  const auto image = MakeImage(kBoot + kAppSize, "KV520T01", 7);
  const auto file = dir.Write("app.BIN", image);
  const auto record = dir.path() / "record.jsonl";
  // An earlier run today passed SN-OLD; yesterday's SN-YESTERDAY does not count.
  std::ofstream(record) << json{{"time", TodayUtc() + "T00:00:01Z"},
                                {"device", {{"device_info", {{"text_d", "SN-OLD"}}}}},
                                {"result", "ok"}}.dump()
                        << "\n"
                        << json{{"time", "2000-01-01T00:00:01Z"},
                                {"device", {{"device_info", {{"text_d", "SN-C"}}}}},
                                {"result", "ok"}}.dump()
                        << "\n";
  const std::string a = (dir.path() / "ttyST-a").string();
  const std::string b = (dir.path() / "ttyST-b").string();
  const std::string c = (dir.path() / "ttyST-c").string();
  Station station(dir, {file.string(), "--port", "auto:" + (dir.path() / "ttyST-*").string(), "--record",
                        record.string(), "--once-per-serial", "--json"});

  Device first(dir, a, "SN-A");
  ASSERT_TRUE(station.WaitForEvent(a, "unit", "end")) << station.Out() << station.Err();
  Device duplicate(dir, b, "SN-OLD");
  ASSERT_TRUE(station.WaitForEvent(b, "refused", "")) << station.Out();
  Device third(dir, c, "SN-C");
  ASSERT_TRUE(station.WaitForEvent(c, "unit", "end")) << station.Out();
  for (Device* device : {&first, &duplicate, &third}) device->Toggle();
  for (const std::string& port : {a, b, c}) ASSERT_TRUE(station.WaitForEvent(port, "port", "gone")) << station.Out();
  first.Toggle();  // the board that passed, back in
  ASSERT_TRUE(station.WaitForEvent(a, "refused", "")) << station.Out();

  station.Signal(SIGINT);
  EXPECT_EQ(station.Wait(), 10) << station.Out() << station.Err();
  const std::string out = station.Out();
  EXPECT_TRUE(UnitEnd(out, a).value("ok", false)) << out;
  EXPECT_TRUE(UnitEnd(out, c).value("ok", false)) << out;
  EXPECT_EQ(Count(out, a, "unit", "begin"), 1u);
  EXPECT_EQ(Count(out, b, "unit", "begin"), 0u);
  // Every event of a unit names its port and the device's serial number.
  for (const json& event : Events(out)) {
    if (event.value("event", "") == "progress") {
      EXPECT_TRUE(event["port"] == a || event["port"] == c) << event;
      EXPECT_EQ(event["serial"], event["port"] == a ? "SN-A" : "SN-C") << event;
    }
  }
  const json summary = Events(out).back();
  EXPECT_EQ(summary.value("event", ""), "result");
  EXPECT_EQ(summary.value("passed", 0), 2);
  EXPECT_EQ(summary.value("refused", 0), 2);

  const std::vector<json> records = Records(record);
  ASSERT_EQ(records.size(), 6u) << out;
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"SN-A", "ok"}, {"SN-OLD", "refused"}, {"SN-C", "ok"}, {"SN-A", "refused"}};
  for (size_t i = 0; i < expected.size(); ++i) {
    const json& line = records[i + 2];
    EXPECT_EQ(Serial(line), expected[i].first) << line;
    EXPECT_EQ(line.value("result", ""), expected[i].second) << line;
    if (expected[i].second == "refused") {
      EXPECT_EQ(line.value("reason", ""), "duplicate serial") << line;
    }
  }
  EXPECT_TRUE(HoldsApplication(first.Stop(), image));
  EXPECT_TRUE(HoldsApplication(third.Stop(), image));
  EXPECT_FALSE(HoldsApplication(duplicate.Stop(), image));
}

// Two boards answering with one serial number at once: the second is refused
// while the first is being updated, and only the first is flashed.
TEST(Station, RefusesASerialBeingUpdatedOnAnotherPort) {
  Watchdog watchdog(170s, "station twins");
  TempDir dir;
  const auto image = MakeImage(kBoot + kAppSize, "KV520T01", 9);
  const auto file = dir.Write("app.BIN", image);
  const auto record = dir.path() / "record.jsonl";
  const std::string a = (dir.path() / "ttyST-a").string();
  const std::string b = (dir.path() / "ttyST-b").string();
  Station station(dir, {file.string(), "--port", (dir.path() / "ttyST-*").string(), "--record", record.string(),
                        "--once-per-serial", "--json"});
  Device first(dir, a, "SN-TWIN", {"--write-time", "400"});  // 17 blocks: about 7 s of writing
  ASSERT_TRUE(station.WaitForEvent(a, "progress", "")) << station.Out() << station.Err();
  Device twin(dir, b, "SN-TWIN");
  ASSERT_TRUE(station.WaitFor([&](const std::string& out) {
    return Count(out, b, "refused", "") + Count(out, b, "unit", "begin") > 0;
  })) << station.Out();
  EXPECT_EQ(Count(station.Out(), b, "unit", "begin"), 0u) << station.Out();
  EXPECT_EQ(Count(station.Out(), a, "unit", "end"), 0u) << "the first board's update had ended: nothing was shown";
  ASSERT_TRUE(station.WaitForEvent(a, "unit", "end")) << station.Out();
  EXPECT_TRUE(UnitEnd(station.Out(), a).value("ok", false)) << station.Out();
  station.Signal(SIGINT);
  EXPECT_EQ(station.Wait(), 10) << station.Err();
  EXPECT_TRUE(HoldsApplication(first.Stop(), image));
  EXPECT_FALSE(HoldsApplication(twin.Stop(), image));
}

// A board pulled out during the write: failed, saying so; the station goes on
// and updates the next board on another port.
TEST(Station, UnpluggedMidUpdateFailsAndTheStationGoesOn) {
  Watchdog watchdog(170s, "station unplug");
  TempDir dir;
  const auto image = MakeImage(kBoot + kAppSize, "KV520T01", 8);
  const auto file = dir.Write("app.BIN", image);
  const auto record = dir.path() / "record.jsonl";
  const std::string slow = (dir.path() / "ttyST-slow").string();
  const std::string other = (dir.path() / "ttyST-other").string();
  Station station(dir, {file.string(), "--port", (dir.path() / "ttyST-*").string(), "--record", record.string(),
                        "--json"});
  Device pulled(dir, slow, "SN-PULLED", {"--write-time", "200"});
  ASSERT_TRUE(station.WaitForEvent(slow, "progress", "", 2)) << station.Out() << station.Err();
  pulled.Toggle();
  ASSERT_TRUE(station.WaitForEvent(slow, "unit", "end")) << station.Out();
  const json failed = UnitEnd(station.Out(), slow);
  EXPECT_FALSE(failed.value("ok", true));
  EXPECT_NE(failed.value("message", "").find("unplugged"), std::string::npos) << failed;

  Device next(dir, other, "SN-NEXT");
  ASSERT_TRUE(station.WaitForEvent(other, "unit", "end")) << station.Out();
  EXPECT_TRUE(UnitEnd(station.Out(), other).value("ok", false));
  station.Signal(SIGINT);
  EXPECT_EQ(station.Wait(), 10) << station.Err();
  const std::vector<json> records = Records(record);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].value("result", ""), "failed");
  EXPECT_EQ(records[0].value("unplugged", false), true);
  EXPECT_EQ(records[1].value("result", ""), "ok");
  EXPECT_TRUE(HoldsApplication(next.Stop(), image));
}

// The first Ctrl-C lets a running update go on; the second ends it at once,
// recorded as interrupted where it was, with status 130.
TEST(Station, SecondInterruptStopsAtOnceAndRecords) {
  Watchdog watchdog(170s, "station second interrupt");
  TempDir dir;
  const auto image = MakeImage(kBoot + kAppSize, "KV520T01", 9);
  const auto file = dir.Write("app.BIN", image);
  const auto record = dir.path() / "record.jsonl";
  const std::string port = (dir.path() / "ttyST-0").string();
  Station station(dir, {file.string(), "--port", (dir.path() / "ttyST-*").string(), "--record", record.string(),
                        "--json"});
  Device device(dir, port, "SN-SLOW", {"--write-time", "300"});
  ASSERT_TRUE(station.WaitForEvent(port, "progress", "")) << station.Out() << station.Err();
  station.Signal(SIGINT);
  ASSERT_TRUE(station.WaitFor([](const std::string& out) { return out.find("\"interrupt\"") != std::string::npos; }));
  const size_t progress = Count(station.Out(), port, "progress");
  ASSERT_TRUE(station.WaitForEvent(port, "progress", "", progress + 2)) << "the update stopped at the first interrupt";
  station.Signal(SIGINT);
  EXPECT_EQ(station.Wait(), 130) << station.Err();
  const std::vector<json> records = Records(record);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].value("result", ""), "interrupted");
  EXPECT_EQ(records[0].value("stage", ""), "write");
  EXPECT_EQ(Serial(records[0]), "SN-SLOW");
}

// A fixed adapter: the port stays. The same board power-cycled is not updated
// again; a different serial number answering there is.
TEST(Station, FixedPortUpdatesOnlyADifferentSerial) {
  Watchdog watchdog(170s, "station fixed port");
  TempDir dir;
  const auto image = MakeImage(kBoot + kAppSize, "KV520T01", 10);
  const auto file = dir.Write("app.BIN", image);
  const std::filesystem::path port = dir.path() / "ttyST-fixed";
  // The fixture's adapter: a link the test points at one board, then another.
  Device board1(dir, "", "SN-ONE", {"--trace"});
  Device board2(dir, "", "SN-TWO");
  std::filesystem::create_symlink(board1.LastLine(), port);
  Station station(dir, {file.string(), "--port", (dir.path() / "ttyST-*").string(), "--json"});
  ASSERT_TRUE(station.WaitForEvent(port.string(), "unit", "end")) << station.Out() << station.Err();
  const size_t asked = board1.InfoRequests();
  board1.PowerCycle();
  // Three rounds of the station asking the board who it is, after its restart.
  ASSERT_TRUE(board1.WaitForInfoRequests(asked + 3, 60s)) << station.Out();
  EXPECT_EQ(Count(station.Out(), port.string(), "unit", "begin"), 1u) << station.Out();
  EXPECT_EQ(Count(station.Out(), port.string(), "port", "gone"), 0u) << station.Out();

  // The other board behind the same adapter name, in one step: the port
  // never goes away.
  const std::filesystem::path next = dir.path() / "next-link";
  std::filesystem::create_symlink(board2.LastLine(), next);
  std::filesystem::rename(next, port);
  ASSERT_TRUE(station.WaitForEvent(port.string(), "unit", "end", 2)) << station.Out();
  const json second = UnitEnd(station.Out(), port.string(), 1);
  EXPECT_TRUE(second.value("ok", false)) << second;
  station.Signal(SIGINT);
  EXPECT_EQ(station.Wait(), 0) << station.Err();
  EXPECT_TRUE(HoldsApplication(board2.Stop(), image));
}

}  // namespace
}  // namespace kelvor::test
