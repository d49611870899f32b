// kelvor-mcu-update inspect: its figures against independent counts, the
// library's own frame encoder and the traffic a real update puts on the line.
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli_harness.h"
#include "frames.h"
#include "wire_format.h"

namespace kelvor::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr uint32_t kBoot = 0x10000;

json Inspect(const TempDir& dir, const std::filesystem::path& file) {
  const CliRun run = RunCli(dir, {"inspect", file.string(), "--json"}, {}, 60s);
  EXPECT_EQ(run.code, 0) << run.err;
  return json::parse(run.out);
}

// The frame length of a payload as the library's own encoder writes it.
uint64_t EncodedLength(const std::vector<uint8_t>& payload) { return EncodePayload(payload).size(); }

TEST(Inspect, FiguresOfAKnownImage) {
  Watchdog watchdog(60s);
  TempDir dir;
  // 700 application bytes: one full block and one of 188 bytes padded to 512.
  const auto image = MakeImage(kBoot + 700, "KV520T01", 5);
  const json r = Inspect(dir, dir.Write("known.BIN", image));

  EXPECT_EQ(r["size"], kBoot + 700);
  EXPECT_EQ(r["application_length"], 700);
  EXPECT_EQ(r["blocks"], 2);
  EXPECT_EQ(r["version"], "KV520T01");
  EXPECT_EQ(r["family_ok"], true);

  // The two BOOT_WRITE requests exactly as the library builds them, escaped
  // by the library's encoder.
  uint64_t payload_bytes = 0;
  uint64_t escaped = 0;
  for (uint32_t block = 0; block < 2; ++block) {
    const uint32_t offset = kBoot + block * 512;
    const uint32_t address = 0x08000000 + offset;
    std::vector<uint8_t> payload = {TARGET_MCU, GROUP_BOOT, BOOT_WRITE};
    AppendLe32(payload, address);
    AppendLe32(payload, 512u);
    for (uint32_t i = 0; i < 512; ++i) payload.push_back(offset + i < image.size() ? image[offset + i] : 0);
    payload_bytes += payload.size() + 1;
    escaped += EncodedLength(payload) - (payload.size() + 1) - 2;
    // The arithmetic the estimate uses, against the encoder itself.
    EXPECT_EQ(EncodedFrameLength(payload), EncodedLength(payload)) << "block " << block;
  }
  EXPECT_EQ(r["write_payload_bytes"], payload_bytes);
  EXPECT_EQ(r["escaped_bytes"], escaped);
  EXPECT_GT(escaped, 0u);  // the image is made to need escapes
  EXPECT_DOUBLE_EQ(r["escaped_share"].get<double>(), double(escaped) / double(payload_bytes));
  EXPECT_EQ(r["baud"], 115200);
}

TEST(Inspect, PlainReportNamesTheFigures) {
  Watchdog watchdog(60s);
  TempDir dir;
  const auto file = dir.Write("other.BIN", MakeImage(kBoot + 700, "XX123T01", 5));
  const CliRun run = RunCli(dir, {"inspect", file.string()}, {}, 60s);
  EXPECT_EQ(run.code, 3) << run.err;  // flash refuses it: so does inspect's exit code
  for (const char* text : {"66,236 bytes", "700 bytes in 2 blocks", "padded with 324 zeros", "XX123T01",
                           "not family KV520", "115,200 baud", "--verify", "+0:05", "application"}) {
    EXPECT_TRUE(Contains(run.out, text)) << text << " in\n" << run.out;
  }
}

TEST(Inspect, UnreadableFileIsAFileError) {
  Watchdog watchdog(60s);
  TempDir dir;
  for (const auto& file : {dir.path() / "none.BIN", dir.Write("empty.BIN", {})}) {
    const CliRun run = RunCli(dir, {"inspect", file.string()}, {}, 60s);
    EXPECT_EQ(run.code, 3) << file;
    EXPECT_TRUE(Contains(run.err, file.string())) << run.err;
    // Under --json a program still gets an object to read.
    const CliRun json_run = RunCli(dir, {"inspect", "--json", file.string()}, {}, 60s);
    EXPECT_EQ(json_run.code, 3) << file;
    const json r = json::parse(json_run.out);
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["exit_code"], 3);
    EXPECT_TRUE(Contains(r["message"], file.string())) << r;
  }
}

struct RefusalCase {
  const char* name;
  std::vector<uint8_t> image;
  json image_family;
};

class InspectRefuses : public ::testing::TestWithParam<RefusalCase> {};

// What flash refuses, inspect describes with exit code 3, naming the image's
// family apart from the one expected.
TEST_P(InspectRefuses, WithTheFlashExitCode) {
  Watchdog watchdog(60s);
  TempDir dir;
  const CliRun run = RunCli(dir, {"inspect", dir.Write("x.BIN", GetParam().image).string(), "--json"}, {}, 60s);
  EXPECT_EQ(run.code, 3) << run.err;
  const json r = json::parse(run.out);
  EXPECT_EQ(r["image_family"], GetParam().image_family) << r;
  EXPECT_EQ(r["expected_family"], "KV520") << r;
  EXPECT_EQ(r["exit_code"], 3) << r;
  EXPECT_EQ(r["mode_switch_seconds"], 5.0) << r;
}

INSTANTIATE_TEST_SUITE_P(
    Cli, InspectRefuses,
    ::testing::Values(RefusalCase{"OtherFamily", MakeImage(kBoot + 700, "XX123T01", 5), "XX123"},
                      RefusalCase{"BootAreaOnly", MakeImage(kBoot), "KV520"}),
    [](const auto& info) { return std::string(info.param.name); });

// Bytes on the wire as the device saw them: requests are traced as payloads
// (encoded here with the library's encoder), replies as the frames sent.
uint64_t TracedUpdateBytes(const std::string& trace) {
  struct Traced {
    bool request;
    std::vector<uint8_t> bytes;
  };
  std::vector<Traced> traffic;
  std::istringstream lines(trace);
  std::string line;
  while (std::getline(lines, line)) {
    const auto req = line.find("] req ");
    const auto rep = line.find("] rep ");
    if (req == std::string::npos && rep == std::string::npos) continue;
    std::istringstream hex(line.substr((req != std::string::npos ? req : rep) + 6));
    Traced traced{req != std::string::npos, {}};
    unsigned value = 0;
    while (hex >> std::hex >> value) traced.bytes.push_back(static_cast<uint8_t>(value));
    traffic.push_back(std::move(traced));
  }
  // The update begins with the mode query just before its first boot command;
  // what precedes it is the connection's probes and the identity queries.
  size_t start = traffic.size();
  for (size_t i = 0; i < traffic.size(); ++i) {
    if (traffic[i].request && traffic[i].bytes.size() > 1 && traffic[i].bytes[1] == 0x03) {
      start = i;
      break;
    }
  }
  if (start == traffic.size()) return 0;
  while (start > 0 && !(traffic[start].request && traffic[start].bytes == std::vector<uint8_t>{0x03, 0x02, 0x01})) {
    --start;
  }
  uint64_t total = 0;
  for (size_t i = start; i < traffic.size(); ++i) {
    total += traffic[i].request ? EncodedLength(traffic[i].bytes) : traffic[i].bytes.size();
  }
  return total;
}

TEST(Inspect, EstimateMatchesTheTrafficOfARealUpdate) {
  Watchdog watchdog(120s);
  TempDir dir;
  const auto file = dir.Write("app.BIN", MakeImage(kBoot + 12 * 512 + 77, "KV520T01", 9));
  const json estimate = Inspect(dir, file);

  Sim sim(dir, {"--mode", "1", "--trace"});
  ASSERT_FALSE(sim.port().empty());
  const CliRun run = RunCli(dir, {"flash", file.string(), "--verify", "--port", sim.port(), "--quiet"});
  EXPECT_EQ(run.code, 0) << run.err;
  sim.Stop();
  const uint64_t traced = TracedUpdateBytes(sim.Err());
  // Only the content the device chooses (identification texts, status byte)
  // may shift an escape or two.
  const auto expected = estimate["wire_bytes_verify"].get<uint64_t>();
  EXPECT_NEAR(double(traced), double(expected), 4.0) << "traced " << traced << ", estimated " << expected;
  // 8N1 carries a byte in 10 bit times: the traced bytes' time at 115200 baud.
  EXPECT_NEAR(estimate["wire_seconds_verify"].get<double>(), double(traced) * 10 / 115200, 0.001);
  // Without --verify, the read-back's requests and replies are left out:
  // 12 blocks and a short one, each a 14-byte request (no reserved byte in it
  // for these addresses) and a reply of at least 3 + 4 + 512 + 1 + 2 bytes.
  const auto without = estimate["wire_bytes"].get<uint64_t>();
  EXPECT_GE(expected - without, 13u * (14 + 522)) << expected << " vs " << without;
  EXPECT_LT(expected - without, 13u * (14 + 522) * 2) << expected << " vs " << without;
}

}  // namespace
}  // namespace kelvor::test
