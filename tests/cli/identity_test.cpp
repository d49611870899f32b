// kelvor-mcu-update info, flash's identity, and `auto` ports, run for real
// against virtual devices on ptys.
#include <nlohmann/json.hpp>

#include <sstream>

#include "cli_harness.h"

namespace kelvor::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Application offset in the flat image; 0x08000000 + kBoot is the "Application at 0x08010000" that
// info reports.
constexpr uint32_t kBoot = 0x10000;

// A device linked as dir/NAME, so that a pattern can name a group of them.
Sim LinkedSim(const TempDir& dir, const std::string& name, std::vector<std::string> args) {
  // These are appended after the caller's args. Every linked device is put in mode 1, and the
  // --link path gives it a name under dir that auto: patterns can match.
  args.insert(args.end(), {"--mode", "1", "--link", (dir.path() / name).string()});
  return Sim(dir, args);
}

TEST(CliInfo, PrintsWhatTheDeviceSaysItIs) {
  Watchdog watchdog(90s);
  TempDir dir;
  Sim sim(dir, {"--mode", "1"});
  const CliRun text = RunCli(dir, {"info", "--port", sim.port()});
  EXPECT_EQ(text.code, 0) << text.out << text.err;
  // The plain report pads its labels to one column and prints the flash size with thousands
  // separators (1,048,576 bytes is 1 MiB).
  for (const char* part : {"Port", "Identification  KV520", "Mode            1 (update mode)", "Text C (board)",
                           "Text D (serial) SN-", "Flash size      1,048,576 bytes", "Flash base      0x08000000",
                           "Application at  0x08010000", "Block size      512 bytes"}) {
    EXPECT_TRUE(Contains(text.out, part)) << part << " in\n" << text.out;
  }
  EXPECT_TRUE(Contains(text.out, sim.port())) << text.out;

  // Here the port comes from KELVOR_MCU_PORT instead of --port, and it must be reported unchanged.
  const CliRun run = RunCli(dir, {"info", "--json"}, {{"KELVOR_MCU_PORT", sim.port()}});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  // With exceptions off, bad output parses to a discarded value, so the next check fails and shows
  // the raw text instead of throwing.
  const json info = json::parse(run.out, nullptr, false);
  ASSERT_TRUE(info.is_object()) << run.out;
  EXPECT_EQ(info["ok"], true);
  EXPECT_EQ(info["port"], sim.port());
  EXPECT_EQ(info["id_text"].get<std::string>().substr(0, 5), "KV520");
  EXPECT_EQ(info["mode"], 1);
  // Each of these keys must be present under device_info, whatever its value.
  for (const char* key : {"text_a", "text_b", "text_c", "text_d", "text_e", "byte_e", "flash_size", "flash_base",
                          "application_base", "block_size"}) {
    EXPECT_TRUE(info["device_info"].contains(key)) << key;
  }
  sim.Stop();
}

TEST(CliInfo, ASilentPortGivesTheChecklist) {
  Watchdog watchdog(90s);
  TempDir dir;
  // Silent identity and device-info replies make the device answer nothing, so info must give up
  // with exit code 4 and the checklist.
  Sim sim(dir, {"--id", "silent", "--device-info", "silent"});
  const CliRun run = RunCli(dir, {"info", "--port", sim.port()});
  EXPECT_EQ(run.code, 4);
  EXPECT_TRUE(Contains(run.err, "no KV520 device answered")) << run.err;
  sim.Stop();
}

TEST(CliFlash, ShowsTheIdentityBeforeErasingAndCarriesItInJson) {
  Watchdog watchdog(120s);
  TempDir dir;
  // Three full 512-byte blocks follow the boot area.
  const auto file = dir.Write("app.BIN", MakeImage(kBoot + 3 * 512, "KV520T01", 2));
  Sim sim(dir, {"--mode", "1"});
  const CliRun plain = RunCli(dir, {"flash", file.string(), "--port", sim.port()});
  ASSERT_EQ(plain.code, 0) << plain.out << plain.err;
  // The identity line must come before the mode switch, so the user sees which device is about to
  // be erased.
  const size_t device = plain.out.find("connected: KV520");
  ASSERT_NE(device, std::string::npos) << plain.out;
  EXPECT_LT(device, plain.out.find("Entering update mode")) << plain.out;

  const CliRun run = RunCli(dir, {"flash", file.string(), "--port", sim.port(), "--json"});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  // Under --json each stdout line is one event. A line that does not parse has no device key, and
  // the last event that carries one wins.
  std::istringstream lines(run.out);
  std::string line;
  json identity;
  while (std::getline(lines, line)) {
    const json event = json::parse(line, nullptr, false);
    if (event.contains("device")) identity = event["device"];
  }
  ASSERT_TRUE(identity.is_object()) << run.out;
  EXPECT_EQ(identity["port"], sim.port());
  EXPECT_EQ(identity["id_text"].get<std::string>().substr(0, 5), "KV520");
  EXPECT_TRUE(identity["device_info"]["text_c"].is_string());
  sim.Stop();
}

// auto:GLOB: one answering device is used; two make the command line list
// them and refuse to guess; none gives the checklist.
TEST(CliAuto, UsesTheOneAnsweringDeviceAndRefusesToGuessBetweenTwo) {
  Watchdog watchdog(150s);
  TempDir dir;
  const auto file = dir.Write("app.BIN", MakeImage(kBoot + 2 * 512, "KV520T01", 4));
  // Three devices: ttyA0 answers, ttyA1 says nothing, and ttyA2 answers with a wrong identity.
  Sim answering = LinkedSim(dir, "ttyA0", {});
  Sim silent = LinkedSim(dir, "ttyA1", {"--id", "silent", "--device-info", "silent"});
  Sim other = LinkedSim(dir, "ttyA2", {"--id", "wrong", "--device-info", "wrong"});
  const std::string answering_path = (dir.path() / "ttyA0").string();

  // ttyA* matches all three, yet only ttyA0 is a KV520, so flash uses it and prints its path.
  const CliRun one = RunCli(dir, {"flash", file.string(), "--port", "auto:" + (dir.path() / "ttyA*").string()});
  EXPECT_EQ(one.code, 0) << one.out << one.err;
  EXPECT_TRUE(Contains(one.out, answering_path)) << one.out;

  // ttyA[12] matches only the silent and the wrong device, so none counts as answering.
  const CliRun none = RunCli(dir, {"info"}, {{"KELVOR_MCU_PORT", "auto:" + (dir.path() / "ttyA[12]").string()}});
  EXPECT_EQ(none.code, 4);
  EXPECT_TRUE(Contains(none.err, "no KV520 device answered")) << none.err;

  // A second answering device gives ttyA* two matches. ttyA2 is still not counted, so the message
  // says 2, lists both paths and points to --port.
  Sim second = LinkedSim(dir, "ttyA3", {});
  const CliRun two = RunCli(dir, {"info", "--port", "auto:" + (dir.path() / "ttyA*").string()});
  EXPECT_EQ(two.code, 4) << two.out << two.err;
  EXPECT_TRUE(Contains(two.err, "2 KV520 devices answered")) << two.err;
  EXPECT_TRUE(Contains(two.err, answering_path)) << two.err;
  EXPECT_TRUE(Contains(two.err, (dir.path() / "ttyA3").string())) << two.err;
  EXPECT_TRUE(Contains(two.err, "--port")) << two.err;
  for (Sim* sim : {&answering, &silent, &other, &second}) sim->Stop();
}

}  // namespace
}  // namespace kelvor::test
