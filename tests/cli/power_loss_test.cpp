// Power lost at any exchange of a verified update: the first run stops with
// the exit code of its stage, and after a power cycle a plain second run
// completes and leaves the image in the flash.
#include <algorithm>
#include <cstdio>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli_harness.h"
#include "protocol.h"

namespace kelvor::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr uint32_t kBoot = 0x10000;
constexpr uint32_t kAppSize = 2 * 512 + 200;  // three blocks, the last one short

struct Step {
  uint8_t group;
  uint8_t command;
  const char* what;
  const char* stage;  // where a run that loses the device here stops
  int exit_code;
};

constexpr Step kProbe{GROUP_INFO, INFO_GET_ID, "id (probe)", "connect", 4};
// What the device is, shown before anything on it changes.
constexpr Step kShowId{GROUP_INFO, INFO_GET_ID, "id (identity)", "connect", 4};
constexpr Step kShowMode{GROUP_INFO, INFO_GET_MODE, "mode (identity)", "connect", 4};
constexpr Step kShowInfo{GROUP_INFO, INFO_GET_DEVICE_INFO, "device info (identity)", "connect", 4};
constexpr Step kMode{GROUP_INFO, INFO_GET_MODE, "mode", "erase", 5};
constexpr Step kEnter{GROUP_BOOT, BOOT_ENTER, "enter", "erase", 5};
constexpr Step kModeAgain{GROUP_INFO, INFO_GET_MODE, "mode after the switch", "erase", 5};
constexpr Step kDeviceInfo{GROUP_INFO, INFO_GET_DEVICE_INFO, "device info", "erase", 5};
constexpr Step kId{GROUP_INFO, INFO_GET_ID, "id", "erase", 5};
constexpr Step kUnlock{GROUP_BOOT, BOOT_UNLOCK, "unlock", "erase", 5};
constexpr Step kErase{GROUP_BOOT, BOOT_ERASE, "erase", "erase", 5};
constexpr Step kWrite{GROUP_BOOT, BOOT_WRITE, "write", "write", 6};
constexpr Step kRead{GROUP_INFO, INFO_READ_FLASH, "read-back", "verify", 7};
constexpr Step kInfoBlock{GROUP_BOOT, BOOT_WRITE, "info block", "finish", 8};
constexpr Step kFinish{GROUP_BOOT, BOOT_FINISH, "finish", "finish", 8};
constexpr Step kStatus{GROUP_INFO, INFO_GET_STATUS, "status", "finish", 8};
// Read back after finishing: lost there, the update is complete and only the
// restart goes unanswered.
constexpr Step kInfoRead{GROUP_INFO, INFO_READ_FLASH, "info block read-back", "reboot", 9};
constexpr Step kReboot{GROUP_BOOT, BOOT_REBOOT, "reboot", "reboot", 9};

// Every request of `flash --verify` with the three-block image, in order.
std::vector<Step> Exchanges(bool from_application) {
  std::vector<Step> steps = {kProbe, kShowId, kShowMode, kShowInfo, kMode};
  if (from_application) steps.insert(steps.end(), {kEnter, kModeAgain});
  steps.insert(steps.end(), {kDeviceInfo, kId, kUnlock, kErase, kWrite, kWrite, kWrite, kRead, kRead, kRead,
                             kInfoBlock, kFinish, kStatus, kInfoRead, kReboot});
  return steps;
}

// The requests in the device's trace, as (group, command), in order.
std::vector<std::pair<uint8_t, uint8_t>> TracedRequests(const std::string& trace) {
  std::vector<std::pair<uint8_t, uint8_t>> requests;
  std::istringstream lines(trace);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t at = line.find("] req ");
    if (at == std::string::npos) continue;
    unsigned target = 0, group = 0, command = 0;
    if (std::sscanf(line.c_str() + at + 6, "%x %x %x", &target, &group, &command) == 3) {
      requests.emplace_back(static_cast<uint8_t>(group), static_cast<uint8_t>(command));
    }
  }
  return requests;
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

json LastEvent(const std::string& out) {
  std::istringstream lines(out);
  std::string line, last;
  while (std::getline(lines, line)) {
    if (!line.empty()) last = line;
  }
  try {
    return json::parse(last);
  } catch (const json::exception&) {
    ADD_FAILURE() << "no JSON result in:\n" << out;
    return json::object();
  }
}

// A device that already holds an older firmware, on which the update runs.
struct Bench {
  TempDir dir;
  std::vector<uint8_t> image = MakeImage(kBoot + kAppSize, "KV520T02", 11);
  std::filesystem::path file = dir.Write("app.BIN", image);
  std::filesystem::path old = dir.Write("old.BIN", MakeImage(kBoot + kAppSize, "KV520T01", 5));

  CliRun Flash(const Sim& sim) {
    return RunCli(dir, {"flash", file.string(), "--verify", "--json", "--port", sim.port()}, {}, 60s);
  }
};

std::vector<std::string> SimArgs(bool from_application, const Bench& bench) {
  return {"--mode", from_application ? "0" : "1", "--trace", "--load", bench.old.string()};
}

// The table of steps above is the whole update: a run without a fault makes
// exactly these requests, so the cases below lose the power at each of them.
TEST(PowerLoss, TheCasesCoverEveryExchange) {
  Watchdog watchdog(100s);
  for (const bool from_application : {false, true}) {
    SCOPED_TRACE(from_application ? "from application mode" : "from update mode");
    Bench bench;
    Sim sim(bench.dir, SimArgs(from_application, bench));
    ASSERT_FALSE(sim.port().empty());
    const CliRun run = bench.Flash(sim);
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    const auto requests = TracedRequests(sim.Err());
    const auto steps = Exchanges(from_application);
    ASSERT_EQ(requests.size(), steps.size()) << sim.Err();
    for (size_t i = 0; i < steps.size(); ++i) {
      EXPECT_EQ(requests[i], std::make_pair(steps[i].group, steps[i].command)) << "request " << i + 1;
    }
    const auto flash = sim.Stop();
    ASSERT_GE(flash.size(), bench.image.size());
    EXPECT_TRUE(std::equal(bench.image.begin() + kBoot, bench.image.end(), flash.begin() + kBoot));
  }
}

struct PowerLossCase {
  bool from_application;
  size_t k;  // the request, from 1, at which the power fails
};

class PowerLoss : public ::testing::TestWithParam<PowerLossCase> {};

TEST_P(PowerLoss, FirstRunStopsInItsStageAndAPlainRerunCompletes) {
  const PowerLossCase& c = GetParam();
  const auto steps = Exchanges(c.from_application);
  ASSERT_LE(c.k, steps.size());
  const Step& lost = steps[c.k - 1];
  // Erased and not finished yet: the boot loader keeps the device in update mode.
  const auto erase_at = std::find_if(steps.begin(), steps.end(), [](const Step& s) { return s.command == BOOT_ERASE && s.group == GROUP_BOOT; });
  const auto finish_at = std::find_if(steps.begin(), steps.end(), [](const Step& s) { return s.command == BOOT_FINISH && s.group == GROUP_BOOT; });
  const auto index = static_cast<ptrdiff_t>(c.k - 1);
  const bool incomplete = index > erase_at - steps.begin() && index <= finish_at - steps.begin();
  const int mode_after = incomplete || !c.from_application ? MODE_UPDATE : MODE_APPLICATION;

  // The erase's wait is 20 s, the switch into update mode 5 s a run.
  Watchdog watchdog(150s);
  Bench bench;
  auto args = SimArgs(c.from_application, bench);
  args.insert(args.end(), {"--die-at", std::to_string(c.k)});
  Sim sim(bench.dir, args);
  ASSERT_FALSE(sim.port().empty());

  const CliRun first = bench.Flash(sim);
  EXPECT_EQ(first.code, lost.exit_code) << "power lost at request " << c.k << " (" << lost.what << ")\n"
                                        << first.out << first.err;
  const json result = LastEvent(first.out);
  EXPECT_EQ(result.value("stage", ""), lost.stage) << result;
  EXPECT_EQ(result.value("exit_code", -1), lost.exit_code) << result;
  const std::string before_cycle = sim.Err();
  EXPECT_EQ(TracedRequests(before_cycle).size(), c.k) << "the device answered nothing after losing power";
  EXPECT_EQ(Occurrences(before_cycle, "power lost"), 1u) << before_cycle;

  EXPECT_EQ(sim.PowerCycle(), mode_after);

  const CliRun second = bench.Flash(sim);
  EXPECT_EQ(second.code, 0) << "rerun after power lost at request " << c.k << " (" << lost.what << ")\n"
                            << second.out << second.err;
  const std::string trace = sim.Err();
  const auto rerun = TracedRequests(trace.substr(trace.find("power on")));
  const bool switched = std::find(rerun.begin(), rerun.end(), std::make_pair(GROUP_BOOT, BOOT_ENTER)) != rerun.end();
  EXPECT_EQ(switched, mode_after == MODE_APPLICATION);
  EXPECT_EQ(rerun.size(), Exchanges(mode_after == MODE_APPLICATION).size());

  const auto flash = sim.Stop();
  ASSERT_GE(flash.size(), kBoot + 3 * 512);
  EXPECT_TRUE(std::equal(bench.image.begin() + kBoot, bench.image.end(), flash.begin() + kBoot)) << "application";
  EXPECT_TRUE(std::equal(bench.image.begin() + 0xFFE0, bench.image.begin() + 0xFFF0, flash.begin() + 0xFFE0))
      << "info block";

  // One row of the table of classes.
  std::printf("power lost at request %zu (%s, %s): first run exit %d in %s; back in %s mode; rerun %s\n", c.k,
              lost.what, c.from_application ? "device started in its application" : "device held in update mode",
              first.code, lost.stage, mode_after == MODE_UPDATE ? "update" : "application",
              second.code == 0 ? (switched ? "switches the device (5 s) and completes" : "completes without a switch")
                               : "FAILS");
}

std::vector<PowerLossCase> Cases() {
  std::vector<PowerLossCase> cases;
  // A device held in update mode: every exchange of the run, without the 5 s switch.
  for (size_t k = 1; k <= Exchanges(false).size(); ++k) cases.push_back({false, k});
  // A device in its application: the two exchanges only this path has, and the
  // first write, after which it comes back in its boot loader.
  for (const size_t k : {6, 7, 12}) cases.push_back({true, k});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cli, PowerLoss, ::testing::ValuesIn(Cases()), [](const auto& info) {
  return std::string(info.param.from_application ? "FromApplication" : "FromUpdateMode") + "_Request" +
         std::to_string(info.param.k);
});

}  // namespace
}  // namespace kelvor::test
