// kelvor-mcu-update through the real ser2net: the virtual device as its own
// process on a pty, ser2net sharing it on 127.0.0.1, the port named by URL.
// Killing ser2net in the middle of the write loop must end the run at once
// with the write stage's exit code, like an unplugged adapter; a run after
// ser2net has come back completes the update.
#include <algorithm>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli_harness.h"
#include "ser2net.h"

namespace kelvor::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr uint32_t kBoot = 0x10000;
constexpr int kBlocks = 160;

int ProgressEvents(const std::string& out) {
  int count = 0;
  for (size_t at = out.find("\"event\":\"progress\""); at != std::string::npos;
       at = out.find("\"event\":\"progress\"", at + 1)) {
    ++count;
  }
  return count;
}

json LastEvent(const std::string& out) {
  std::istringstream lines(out);
  std::string line, last;
  while (std::getline(lines, line)) {
    if (!line.empty()) last = line;
  }
  return json::parse(last, nullptr, false);
}

class CliRemote : public ::testing::TestWithParam<const char*> {};

TEST_P(CliRemote, ServerKilledInTheWriteLoopFailsAtOnceAndARunAfterItsRestartCompletes) {
  Watchdog watchdog(170s, "flash through ser2net");
  TempDir dir;
  const auto image = MakeImage(kBoot + kBlocks * 512, "KV520T01", 11);
  const auto file = dir.Write("app.BIN", image);
  // 40 ms of flash programming per block keeps the write loop busy for seconds.
  Sim sim(dir, {"--mode", "1", "--write-time", "40"});
  ASSERT_FALSE(sim.port().empty());
  Ser2net server(dir, sim.port());
  const std::string url = std::string(GetParam()) == "socket" ? server.SocketUrl() : server.Rfc2217Url();

  const EnvChanges env = {{"KELVOR_MCU_PORT", std::nullopt},
                          {"KELVOR_MCU_UNLOCK_WORD", std::nullopt},
                          {"KELVOR_MCU_FINISH_SEAL", std::nullopt}};
  {
    Process cli({KELVOR_CLI, "flash", file.string(), "--port", url, "--json"}, env, dir.path() / "cut.out",
                dir.path() / "cut.err");
    ASSERT_TRUE(cli.WaitForOutput([](const std::string& out) { return ProgressEvents(out) >= 5; }, 90s))
        << cli.Out() << cli.Err() << server.Log();
    server.Kill();
    const auto cut = std::chrono::steady_clock::now();
    const int written_before = ProgressEvents(cli.Out());
    const std::optional<int> code = cli.Wait(60s);
    // At most the exchange under way waits out its 2 s reply time-out; the
    // rest of the loop would take several seconds more.
    EXPECT_LT(ElapsedMs(cut), 5000);
    EXPECT_EQ(code, 6) << cli.Out() << cli.Err();
    EXPECT_LE(ProgressEvents(cli.Out()), written_before + 1) << "blocks written after the cut";
    const json result = LastEvent(cli.Out());
    EXPECT_EQ(result["event"], "result") << cli.Out();
    EXPECT_EQ(result["stage"], "write") << cli.Out();
    EXPECT_TRUE(Contains(cli.Err(), "writing block")) << cli.Err();
  }

  ASSERT_TRUE(server.Restart()) << server.Log();
  const CliRun run = RunCli(dir, {"flash", file.string(), "--port", url});
  EXPECT_EQ(run.code, 0) << run.out << run.err << server.Log();
  EXPECT_TRUE(Contains(run.out, "Connecting to " + url)) << run.out;
  const auto flash = sim.Stop();
  ASSERT_GE(flash.size(), image.size());
  EXPECT_TRUE(std::equal(image.begin() + kBoot, image.end(), flash.begin() + kBoot));
}

INSTANTIATE_TEST_SUITE_P(Schemes, CliRemote, ::testing::Values("socket", "rfc2217"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace kelvor::test
