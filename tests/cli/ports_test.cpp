// kelvor-mcu-update ports shows what the library's listing finds on this
// machine: the same paths in the text and in the JSON, with the same keys each
// time, and a sentence that says so when the machine has none.
#include <nlohmann/json.hpp>

#include "cli_harness.h"
#include "port_list.h"

namespace kelvor::test {
namespace {

using namespace std::chrono_literals;

TEST(CliPorts, ShowsTheListingAsTextAndJson) {
  Watchdog watchdog(60s);
  TempDir dir;
  const CliRun text = RunCli(dir, {"ports"});
  const CliRun run = RunCli(dir, {"ports", "--json"});
  const auto listed = platform::ListPorts();
  ASSERT_EQ(text.code, 0) << text.err;
  ASSERT_EQ(run.code, 0) << run.err;

  const nlohmann::json list = nlohmann::json::parse(run.out, nullptr, false);
  ASSERT_TRUE(list.is_array()) << run.out;
  std::vector<std::string> shown;
  for (const auto& port : list) {
    for (const char* key : {"path", "stable_name", "description", "driver", "usb", "usb_id", "manufacturer",
                            "product", "serial_number", "latency_timer_ms", "busy"}) {
      EXPECT_TRUE(port.contains(key)) << key << " in " << port;
    }
    ASSERT_TRUE(port["path"].is_string()) << port;
    shown.push_back(port["path"].get<std::string>());
    EXPECT_TRUE(Contains(text.out, shown.back())) << text.out;
  }
  std::vector<std::string> expected;
  for (const auto& port : listed) expected.push_back(port.path);
  EXPECT_EQ(shown, expected);
  if (expected.empty()) {
    EXPECT_TRUE(Contains(text.out, "No serial ports found.")) << text.out;
    EXPECT_TRUE(Contains(text.out, "--port")) << "says how to name a port that is not listed\n" << text.out;
  } else {
    EXPECT_FALSE(Contains(text.out, "No serial ports found.")) << text.out;
  }
}

}  // namespace
}  // namespace kelvor::test
