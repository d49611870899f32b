// The JSON that flash, info and inspect print, held to docs/json-events.md:
// each kind of object with its required keys and their types, checked over a
// run of several devices, a failure, a Ctrl-C, and info and inspect.
#include <csignal>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli_harness.h"

namespace kelvor::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Images below are sized as this offset plus the application's bytes, e.g. kBoot + 12 * 512 + 100
// is twelve 512-byte blocks and 100 bytes more.
constexpr uint32_t kBoot = 0x10000;

// The JSON types that docs/json-events.md assigns to keys. StringOrNull covers keys such as port
// that are null on events belonging to the whole run rather than one device.
enum class Type { String, Integer, Number, Boolean, Array, Object, StringOrNull };

// Maps each Type to an nlohmann predicate. Integer rejects 1.5 while Number accepts integers and
// floats alike, so elapsed may be fractional but counts may not.
bool Is(const json& value, Type type) {
  switch (type) {
    case Type::String: return value.is_string();
    case Type::Integer: return value.is_number_integer();
    case Type::Number: return value.is_number();
    case Type::Boolean: return value.is_boolean();
    case Type::Array: return value.is_array();
    case Type::Object: return value.is_object();
    case Type::StringOrNull: return value.is_string() || value.is_null();
  }
  // Reached only by a value cast outside the enum, which then fails the check instead of passing
  // it.
  return false;
}

using Keys = std::vector<std::pair<const char*, Type>>;

// Every flash event carries these.
const Keys kEvery = {{"port", Type::StringOrNull}, {"event", Type::String}, {"elapsed", Type::Number}};

// The kinds of docs/json-events.md, each with its required keys.
const std::map<std::string, Keys> kKinds = {
    {"stage begin", {{"stage", Type::String}, {"status", Type::String}, {"message", Type::String}}},
    {"stage end", {{"stage", Type::String}, {"status", Type::String}}},
    {"progress", {{"stage", Type::String}, {"percent", Type::Integer}, {"bytes", Type::Integer}, {"total", Type::Integer}}},
    {"retry", {{"stage", Type::String}, {"block", Type::Integer}, {"attempt", Type::Integer}, {"retries", Type::Integer},
               {"message", Type::String}}},
    {"warning", {{"message", Type::String}}},
    {"interrupt", {{"message", Type::String}, {"devices", Type::Array}}},
    {"result", {{"ok", Type::Boolean}, {"stage", Type::String}, {"exit_code", Type::Integer}, {"message", Type::String},
                {"device_changed", Type::Boolean}, {"retries", Type::Integer}, {"stray_replies", Type::Integer}}},
    {"result ok", {{"verified", Type::Boolean}, {"proven", Type::Boolean}, {"info_block_read_back", Type::Boolean},
                   {"bytes", Type::Integer}, {"blocks", Type::Integer}}},
    {"summary", {{"ok", Type::Boolean}, {"exit_code", Type::Integer}, {"devices", Type::Array}, {"failed", Type::Integer},
                 {"message", Type::String}}},
    {"summary row", {{"port", Type::String}, {"device", Type::StringOrNull}, {"result", Type::String},
                     {"stage", Type::String}, {"exit_code", Type::Integer}, {"elapsed", Type::Number},
                     {"retries", Type::Integer}, {"message", Type::String}}},
    {"info", {{"schema", Type::Integer}, {"event", Type::String}, {"ok", Type::Boolean}, {"exit_code", Type::Integer}}},
    {"info ok", {{"port", Type::String}, {"id_text", Type::String}, {"mode", Type::Integer}, {"device_info", Type::Object}}},
    {"device_info", {{"text_d", Type::String}, {"flash_size", Type::Integer}, {"flash_base", Type::Integer},
                     {"application_base", Type::Integer}, {"block_size", Type::Integer}}},
    {"inspect", {{"schema", Type::Integer}, {"event", Type::String}, {"file", Type::String}, {"ok", Type::Boolean},
                 {"exit_code", Type::Integer}}},
    {"inspect ok", {{"format", Type::String}, {"size", Type::Integer}, {"blocks", Type::Integer}, {"version", Type::String}}},
    {"failure", {{"message", Type::String}}},
};

// at() throws std::out_of_range for a kind missing from kKinds, so a misspelled kind aborts the
// test instead of silently checking nothing. Each missing or mistyped key is a separate non-fatal
// failure. Keys beyond the required ones are not checked.
void Check(const json& object, const std::string& kind) {
  for (const auto& [key, type] : kKinds.at(kind)) {
    // contains() is tested first so that the const operator[] is only applied to a key that
    // exists.
    EXPECT_TRUE(object.contains(key) && Is(object[key], type)) << kind << ": " << key << " in " << object;
  }
}

// Checks a flash run's events; returns the kinds met.
std::map<std::string, int> CheckFlash(const std::vector<json>& events) {
  // How many events of each documented kind the run printed, counted after stage and summary
  // events are renamed below.
  std::map<std::string, int> met;
  for (size_t i = 0; i < events.size(); ++i) {
    const json& e = events[i];
    // The schema key must appear on the first line and on no other.
    EXPECT_EQ(e.contains("schema"), i == 0) << "the schema leads the first event only: " << e;
    if (i == 0) {
      EXPECT_EQ(e["schema"], 1) << e;
    }
    // Checks every event for the keys every flash event carries. An event with a null port and a
    // devices array is run-wide, so its elapsed is not required.
    for (const auto& [key, type] : kEvery) {
      // The run's own summary and interrupt carry no time of their own.
      if (std::string(key) == "elapsed" && e["port"].is_null() && e.contains("devices")) continue;
      EXPECT_TRUE(e.contains(key) && Is(e[key], type)) << key << " in " << e;
    }
    if (e.contains("message")) {
      // A message key, when present, must say something.
      EXPECT_FALSE(e["message"] == "") << "an empty message: " << e;
    }
    // Stage events are split by status, so {"event":"stage","status":"begin"} becomes "stage
    // begin". Any other status gives a kind absent from kKinds and fails below.
    std::string kind = e.value("event", "");
    if (kind == "stage") kind += " " + e.value("status", "");
    // Only the run-wide result carries a devices array. It is checked as a summary, and each of
    // its rows separately.
    if (kind == "result" && e.contains("devices")) {
      kind = "summary";
      for (const json& row : e["devices"]) Check(row, "summary row");
    }
    // An undocumented kind is reported and left out of the counts.
    if (!kKinds.contains(kind)) {
      ADD_FAILURE() << "an event of no documented kind: " << e;
      continue;
    }
    Check(e, kind);
    // A successful result must also carry the keys that describe what was written and proven.
    if (kind == "result" && e["ok"] == true) Check(e, "result ok");
    ++met[kind];
  }
  return met;
}

// Two simulated devices are flashed in one run, so the output holds a result per device, a
// run-wide summary, and retry events from the second device's injected write fault.
TEST(JsonSchema, ARunOverSeveralDevicesWithAFailure) {
  Watchdog watchdog(170s);
  TempDir dir;
  const auto file = dir.Write("app.BIN", MakeImage(kBoot + 12 * 512 + 100, "KV520T01", 5));
  std::vector<std::unique_ptr<Sim>> sims;
  // The first device gets no extra arguments and the second gets a write fault. Links are named
  // ttyJ0 and ttyJ1 from sims.size() before each push, so the single glob ttyJ* in the flash
  // command reaches both.
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, std::vector<std::string>{"--fault", "boot:write:status:0@5"}}) {
    std::vector<std::string> args = {"--mode", "1", "--link", (dir.path() / ("ttyJ" + std::to_string(sims.size()))).string()};
    args.insert(args.end(), extra.begin(), extra.end());
    sims.push_back(std::make_unique<Sim>(dir, args));
  }
  // With --retries 1 the faulted write is retried once, which is what puts a retry event into the
  // output.
  const CliRun run = RunCli(dir, {"flash", file.string(), "--port", (dir.path() / "ttyJ*").string(), "--verify",
                                  "--retries", "1", "--json"},
                            {}, 150s);
  EXPECT_EQ(run.code, 10) << run.out << run.err;
  const std::map<std::string, int> met = CheckFlash(JsonLines(run.out));
  // Each of these kinds must appear at least once. Warning and interrupt are documented but not
  // expected from this run.
  for (const char* kind : {"stage begin", "stage end", "progress", "retry", "result", "summary"}) {
    EXPECT_TRUE(met.contains(kind)) << kind << " in\n" << run.out;
  }
  // The run-wide summary is renamed from result to summary in CheckFlash, so exactly the two
  // per-device results are counted here.
  EXPECT_EQ(met.at("result"), 2) << run.out;
  for (auto& sim : sims) sim->Stop();
}

TEST(JsonSchema, AFailureAndAnInterruptedRun) {
  Watchdog watchdog(170s);
  TempDir dir;
  const auto file = dir.Write("app.BIN", MakeImage(kBoot + 3 * 512, "KV520T01", 5));
  Sim silent(dir, {"--id", "silent", "--device-info", "silent"});
  const CliRun failed = RunCli(dir, {"flash", file.string(), "--port", silent.port(), "--json"});
  EXPECT_EQ(failed.code, 4) << failed.err;
  std::vector<json> events = JsonLines(failed.out);
  CheckFlash(events);
  ASSERT_FALSE(events.empty());
  // A device that never answered must be reported as unchanged in the last event, the failed run's
  // result.
  EXPECT_EQ(events.back()["device_changed"], false) << events.back();
  silent.Stop();

  // The slow erase keeps the run inside its erase stage long enough for SIGINT to arrive there.
  // The CLI is started as a Process, not through RunCli, so that it can be signalled mid-run.
  Sim slow(dir, {"--mode", "1", "--erase-time", "3000"});
  Process cli({KELVOR_CLI, "flash", file.string(), "--port", slow.port(), "--json"}, {}, dir.path() / "cli.out",
              dir.path() / "cli.err");
  ASSERT_TRUE(cli.WaitForOutput([](const std::string& out) { return Contains(out, R"("stage":"erase")"); }, 60s))
      << cli.Out() << cli.Err();
  cli.Signal(SIGINT);
  // 130 is the shell convention of 128 plus SIGINT's number 2.
  EXPECT_EQ(cli.Wait(60s), 130) << cli.Out() << cli.Err();
  events = JsonLines(cli.Out());
  CheckFlash(events);
  ASSERT_FALSE(events.empty());
  // Even an interrupted run ends its output with a result carrying that exit code.
  EXPECT_EQ(events.back()["event"], "result") << events.back();
  EXPECT_EQ(events.back()["exit_code"], 130) << events.back();
  slow.Stop();
}

TEST(JsonSchema, InfoAndInspect) {
  Watchdog watchdog(120s);
  TempDir dir;
  Sim sim(dir, {"--mode", "1"});
  const CliRun info = RunCli(dir, {"info", "-p", sim.port(), "--json"});
  ASSERT_EQ(info.code, 0) << info.err;
  // info prints a single JSON object, not lines of events. json::parse throws if the output is
  // anything else.
  const json answer = json::parse(info.out);
  Check(answer, "info");
  Check(answer, "info ok");
  Check(answer["device_info"], "device_info");
  EXPECT_EQ(answer["device_info"]["block_size"], 512) << answer;
  EXPECT_EQ(answer["device_info"]["flash_base"], 0x08000000) << answer;
  // 0x08010000 is flash_base plus kBoot: 0x08000000 + 0x10000.
  EXPECT_EQ(answer["device_info"]["application_base"], 0x08010000) << answer;
  sim.Stop();

  // The port path does not exist, yet the output is still one info object, now carrying a failure
  // message.
  const CliRun info_failed = RunCli(dir, {"info", "-p", (dir.path() / "ttyNONE").string(), "--json"}, {}, 30s);
  EXPECT_EQ(info_failed.code, 4);
  Check(json::parse(info_failed.out), "info");
  Check(json::parse(info_failed.out), "failure");

  const auto file = dir.Write("app.BIN", MakeImage(kBoot + 3 * 512, "KV520T01", 5));
  const CliRun inspect = RunCli(dir, {"inspect", file.string(), "--json"}, {}, 30s);
  ASSERT_EQ(inspect.code, 0) << inspect.err;
  Check(json::parse(inspect.out), "inspect");
  Check(json::parse(inspect.out), "inspect ok");
  // A missing image file must still produce one parseable inspect object with a failure message.
  const CliRun inspect_failed = RunCli(dir, {"inspect", (dir.path() / "none.BIN").string(), "--json"}, {}, 30s);
  EXPECT_EQ(inspect_failed.code, 3);
  Check(json::parse(inspect_failed.out), "inspect");
  Check(json::parse(inspect_failed.out), "failure");
}

}  // namespace
}  // namespace kelvor::test
