// kelvor-mcu-update ports on this machine, whatever it has: it must not fail,
// and its JSON is an array of objects with the same keys each time.
#include <nlohmann/json.hpp>

#include "cli_harness.h"

namespace kelvor::test {
namespace {

using namespace std::chrono_literals;

TEST(CliPorts, ListsThisMachinesPortsAsTextAndJson) {
  Watchdog watchdog(60s);
  TempDir dir;
  const CliRun text = RunCli(dir, {"ports"});
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_FALSE(text.out.empty());

  const CliRun run = RunCli(dir, {"ports", "--json"});
  ASSERT_EQ(run.code, 0) << run.err;
  const nlohmann::json list = nlohmann::json::parse(run.out, nullptr, false);
  ASSERT_TRUE(list.is_array()) << run.out;
  for (const auto& port : list) {
    for (const char* key : {"path", "stable_name", "description", "driver", "usb", "usb_id", "manufacturer",
                            "product", "serial_number", "latency_timer_ms", "busy"}) {
      EXPECT_TRUE(port.contains(key)) << key << " in " << port;
    }
    EXPECT_TRUE(port["path"].is_string());
    EXPECT_TRUE(Contains(text.out, port["path"].get<std::string>())) << text.out;
  }
}

}  // namespace
}  // namespace kelvor::test
