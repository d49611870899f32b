// A device that misbehaves on the line: late, doubled and stale replies, a
// refused or unstored block or info block, read-backs cut short or of another
// block. Whatever it does, the updater may say it succeeded only when the
// flash holds the image: application and info block. Each row runs with
// --retries 0 and 2, with --verify and without, against a device paced at
// 115200 baud, so that a reply sent twice meets the next request on the wire
// as it would on a real line.
#include <algorithm>
#include <cstdio>
#include <optional>

#include <nlohmann/json.hpp>

#include "cli_harness.h"
#include "protocol.h"
#include "sha256.h"

namespace kelvor::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr uint32_t kBoot = 0x10000;
constexpr uint32_t kBlocks = 8;
constexpr uint32_t kZeroBlock = 2;  // an all-zero block, as a read-back cut short would fill it
const std::string kInfoBlockWrite = "@" + std::to_string(kBlocks);  // the write after the last block

enum class Expect {
  Either,           // only the invariant: exit 0 means the flash holds the image
  SucceedsOnRetry,  // also: with --retries 2 the run succeeds
  Fails,            // also: the run never succeeds, whatever it is given
};

struct Row {
  const char* name;
  std::vector<std::string> faults;
  Expect expect;
  bool verify_only = false;  // without --verify nothing could notice this fault
  int failure_code = 0;      // when not 0: the exit code of every run without --verify that fails
};

// In a fault, "status:0x1" is status byte 0 (a refusal), once: the count
// follows the x.
const Row kRows[] = {
    {"late_write_reply", {"boot:write:late:2050x1@1"}, Expect::SucceedsOnRetry},
    {"duplicated_replies", {"boot:write:duplicate:5", "info:read-flash:duplicate:5", "info:status:duplicate:5"},
     Expect::SucceedsOnRetry},
    {"duplicated_replies_refused_block", {"boot:write:duplicate:5", "boot:write:status:0x1@5"}, Expect::Either},
    {"previous_reply_every_time", {"boot:write:previous", "boot:write:status:0x1@3"}, Expect::Either},
    {"refused_block_after_straggler", {"boot:write:late:2400x1@1", "boot:write:status:0x1@3"}, Expect::Either},
    // The straggler puts the line out of step, so the unstored block is found
    // by the read-back that follows the writes, and written again.
    {"unstored_block_after_straggler", {"boot:write:late:2400x1@1", "boot:write:unstoredx1@4"},
     Expect::SucceedsOnRetry},
    // The last block unstored at its write and at both rewrites that
    // --retries 2 allows (a duplicate puts the line out of step): a third
    // rewrite, one more than asked for, would store it.
    {"last_block_unstored_three_times", {"boot:write:duplicate:5x1", "boot:write:unstoredx3@7"}, Expect::Fails},
    {"refused_info_block", {"boot:write:duplicate:5", "boot:write:status:0x1" + kInfoBlockWrite}, Expect::Fails},
    {"unstored_info_block", {"boot:write:unstoredx1" + kInfoBlockWrite}, Expect::Fails},
    // A stray while the info block is written, and a device that will not give
    // the info block back: its acknowledgement may be the stray's, so nothing
    // shows the info block holds, and the run fails in its finish stage (with
    // --verify, the first block's read-back fails before that).
    {"info_block_unread_after_a_stray",
     {"boot:write:duplicate:5" + kInfoBlockWrite, "info:read-flash:wrong-length:4"}, Expect::Fails, false, 8},
    {"short_read_back", {"info:read-flash:wrong-length:4x1@1"}, Expect::SucceedsOnRetry},
    {"unstored_zero_block_short_read_back",
     {"boot:write:unstoredx1@" + std::to_string(kZeroBlock),
      "info:read-flash:wrong-length:4x1@" + std::to_string(kZeroBlock)},
     Expect::Fails, true},
    {"read_back_of_another_block", {"info:read-flash:wrong-addressx1@1"}, Expect::SucceedsOnRetry},
    {"one_late_read_back", {"info:read-flash:late:2050x1@1"}, Expect::SucceedsOnRetry},
};

struct Case {
  const Row* row;
  int retries;
  bool verify;
};

std::vector<Case> Cases() {
  std::vector<Case> cases;
  for (const Row& row : kRows) {
    for (const int retries : {0, 2}) {
      for (const bool verify : {false, true}) {
        if (row.verify_only && !verify) continue;
        cases.push_back({&row, retries, verify});
      }
    }
  }
  return cases;
}

class Proof : public ::testing::TestWithParam<Case> {};

TEST_P(Proof, SuccessOnlyWhenTheFlashHoldsTheImage) {
  const Case& c = GetParam();
  Watchdog watchdog(150s);
  TempDir dir;
  std::vector<uint8_t> image = MakeImage(kBoot + kBlocks * BLOCK_SIZE, "KV520T02", 7);
  std::fill_n(image.begin() + kBoot + kZeroBlock * BLOCK_SIZE, BLOCK_SIZE, uint8_t{0});
  const auto file = dir.Write("app.BIN", image);

  std::vector<std::string> sim_args = {"--mode", "1", "--baud", "115200"};
  for (const auto& fault : c.row->faults) sim_args.insert(sim_args.end(), {"--fault", fault});
  Sim sim(dir, sim_args);
  ASSERT_FALSE(sim.port().empty());

  std::vector<std::string> args = {"flash", file.string(), "--json", "--port", sim.port(), "--retries",
                                   std::to_string(c.retries)};
  if (c.verify) args.push_back("--verify");
  const CliRun run = RunCli(dir, args, {}, 120s);
  const auto flash = sim.Stop();
  ASSERT_GE(flash.size(), image.size());

  const bool application_held = std::equal(image.begin() + kBoot, image.end(), flash.begin() + kBoot);
  const bool info_block_held =
      std::equal(image.begin() + INFO_BLOCK_OFFSET, image.begin() + INFO_BLOCK_OFFSET + INFO_BLOCK_LENGTH,
                 flash.begin() + INFO_BLOCK_OFFSET);
  const std::string story = run.out + run.err;
  if (run.code == 0) {
    EXPECT_TRUE(application_held) << "said finished, but the application differs\n" << story;
    EXPECT_TRUE(info_block_held) << "said finished, but the info block differs\n" << story;
  } else {
    // A failure says what was not done or not proven, never nothing.
    const auto events = JsonLines(run.out);
    ASSERT_FALSE(events.empty()) << story;
    EXPECT_FALSE(events.back().value("message", "").empty()) << story;
  }
  if (run.code != 0 && c.row->failure_code != 0 && !c.verify) {
    EXPECT_EQ(run.code, c.row->failure_code) << story;
  }
  switch (c.row->expect) {
    case Expect::SucceedsOnRetry:
      if (c.retries > 0) {
        EXPECT_EQ(run.code, 0) << "a false failure\n" << story;
      }
      break;
    case Expect::Fails: EXPECT_NE(run.code, 0) << story; break;
    case Expect::Either: break;
  }
  std::printf("%s, --retries %d%s: exit %d\n", c.row->name, c.retries, c.verify ? " --verify" : "", run.code);
}

INSTANTIATE_TEST_SUITE_P(Cli, Proof, ::testing::ValuesIn(Cases()), [](const auto& info) {
  return std::string(info.param.row->name) + "_retries" + std::to_string(info.param.retries) +
         (info.param.verify ? "_verify" : "");
});

// A run whose line stayed in step reads nothing back unless asked, and says
// "written"; one that met stray replies reads every block back without being
// asked, and says so, with the count in its result.
TEST(ProofWords, WrittenVerifiedAndProvenMeanWhatTheRunShowed) {
  Watchdog watchdog(120s);
  TempDir dir;
  const auto file = dir.Write("app.BIN", MakeImage(kBoot + kBlocks * BLOCK_SIZE, "KV520T02", 9));
  struct Want {
    std::vector<std::string> sim_faults;
    bool verify;
    const char* words;
    bool proven;
    std::optional<bool> strays;
  };
  const Want wants[] = {
      {{}, false, "written; the device restarts.", false, false},
      {{}, true, "written and verified; the device restarts.", true, false},
      {{"boot:write:duplicate:5"}, false, "written and proven by reading it back", true, true},
      // A reply that came after its time-out and was still taken: the run
      // reads every block back before it says anything was written. (Whether
      // it lands before the line goes quiet, or later as a stray, depends on
      // the machine's load; either way the run proves.)
      {{"boot:write:late:2050x1@3"}, false, "written and proven by reading it back", true, std::nullopt},
  };
  for (const Want& want : wants) {
    std::vector<std::string> sim_args = {"--mode", "1", "--baud", "115200"};
    for (const auto& fault : want.sim_faults) sim_args.insert(sim_args.end(), {"--fault", fault});
    Sim sim(dir, sim_args);
    std::vector<std::string> args = {"flash", file.string(), "--json", "--port", sim.port()};
    if (want.verify) args.push_back("--verify");
    const CliRun run = RunCli(dir, args, {}, 90s);
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    const json result = JsonLines(run.out).back();
    EXPECT_TRUE(Contains(result.value("message", ""), want.words)) << result;
    EXPECT_EQ(result.value("proven", !want.proven), want.proven) << result;
    if (want.strays) {
      EXPECT_EQ(result.value("stray_replies", -1) > 0, *want.strays) << result;
    }
    EXPECT_TRUE(result.value("info_block_read_back", false)) << result;
    const auto requests = sim.Stop();
    (void)requests;
  }
}

}  // namespace
}  // namespace kelvor::test

namespace kelvor::test {
namespace {

// Before the device is touched: an image larger than the device's flash (as
// it reports the size) is refused without erasing it, and a flat file larger
// than any device's flash is refused without being read.
TEST(ProofBeforeTouching, ImagesThatCannotFitAreRefusedFirst) {
  Watchdog watchdog(90s);
  TempDir dir;
  const auto old = MakeImage(kBoot + 4 * BLOCK_SIZE, "KV520T01", 3);
  const auto old_file = dir.Write("old.BIN", old);
  const auto big = dir.Write("big.BIN", MakeImage(2 * 1024 * 1024, "KV520T02", 4));
  Sim sim(dir, {"--mode", "1", "--flash-size", std::to_string(1024 * 1024), "--load", old_file.string(), "--trace"});
  const CliRun run = RunCli(dir, {"flash", big.string(), "--port", sim.port()});
  EXPECT_EQ(run.code, 3) << run.out << run.err;
  EXPECT_TRUE(Contains(run.err, "does not fit this device's flash (1,048,576 bytes")) << run.err;
  const std::string trace = sim.Err();
  EXPECT_FALSE(Contains(trace, "req 03 03")) << "a boot command reached the device:\n" << trace;
  const auto flash = sim.Stop();
  EXPECT_TRUE(std::equal(old.begin() + kBoot, old.end(), flash.begin() + kBoot)) << "the old firmware was touched";

  // Sparse: were it read, this test would read 17 MiB of zeros.
  const auto huge = dir.Write("huge.BIN", {});
  std::filesystem::resize_file(huge, 17 * 1024 * 1024);
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"inspect"}, std::vector<std::string>{"flash", "--port", "/nonexistent/port"}}) {
    std::vector<std::string> args = command;
    args.push_back(huge.string());
    const CliRun refused = RunCli(dir, args);
    EXPECT_EQ(refused.code, 3) << command[0] << "\n" << refused.err;
    EXPECT_TRUE(Contains(refused.err, "17,825,792 bytes, more than the 16,777,216 bytes")) << refused.err;
  }
}

// The record names the image the device was given: its digest is that of the
// bytes now in the flash.
TEST(ProofBeforeTouching, TheRecordsDigestIsTheFlashedImages) {
  Watchdog watchdog(90s);
  TempDir dir;
  const auto image = MakeImage(kBoot + 3 * BLOCK_SIZE, "KV520T02", 5);
  const auto file = dir.Write("app.BIN", image);
  const auto record = dir.path() / "record.jsonl";
  Sim sim(dir, {"--mode", "1"});
  const CliRun run = RunCli(dir, {"flash", file.string(), "--port", sim.port(), "--record", record.string()});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  const auto flash = sim.Stop();
  ASSERT_TRUE(std::equal(image.begin() + kBoot, image.end(), flash.begin() + kBoot));
  const auto lines = JsonLines(ReadProcessFile(record));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["image"].value("sha256", ""), Sha256Hex(image.data(), image.size()));
  EXPECT_EQ(lines[0]["image"].value("version", ""), "KV520T02");
}

}  // namespace
}  // namespace kelvor::test
