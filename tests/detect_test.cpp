// Finding the device: `auto:GLOB` over five virtual devices on ptys, one that
// answers, two silent, one of another family and one that answers late in
// the identification window. The probes run on all of them at once; the
// library connects to the first that answers in name order, and the
// extension exports report the port and what the device says it is.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Kelvor_MCU_Update.h"
#include "Kelvor_MCU_Update_Ext.h"
#include "protocol.h"
#include "pty_device.h"
#include "test_support.h"

namespace kelvor::test {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> Find(const std::string& name, int32_t* result = nullptr) {
  std::vector<char> names(4096);
  uint32_t count = 0;
  const int32_t r = MCU_Update_FindDevices(name.c_str(), names.data(), static_cast<uint32_t>(names.size()), &count);
  if (result) *result = r;
  std::vector<std::string> found;
  for (const char* at = names.data(); found.size() < count && r == MCU_EXT_OK; at += std::strlen(at) + 1) {
    found.emplace_back(at);
  }
  return found;
}

class Detect : public ::testing::Test {
 protected:
  void SetUp() override {
    Add("ttyK0", sim::Answer::Ok);
    Add("ttyK1", sim::Answer::Silent);
    Add("ttyK2", sim::Answer::Wrong);
    Add("ttyK3", sim::Answer::Ok);
    // Late, yet inside the 1000 ms window of the first probe.
    devices_[3]->SetFault(GROUP_INFO, INFO_GET_ID,
                          sim::Fault{.kind = sim::FaultKind::Delay, .arg = 800, .count = sim::kAlways});
    // Between ttyK1 and ttyK2 in name order: probing one port after another
    // would wait out two silent windows before asking ttyK3.
    Add("ttyK1a", sim::Answer::Silent);
  }
  void TearDown() override {
    MCU_Update_Disconnect();
    ::unsetenv("KELVOR_MCU_PORT");
  }

  // Both identification requests answered as `answer` says.
  void Add(const std::string& name, sim::Answer answer) {
    sim::DeviceOptions options;
    options.mode = MODE_UPDATE;
    options.id = answer;
    options.device_info = answer;
    devices_.push_back(std::make_unique<sim::PtyDevice>(
        sim::PtyOptions{.device = options, .link_path = (dir_.path() / name).string()}));
  }
  std::string Path(int i) const { return devices_[i]->port_path(); }
  std::string Glob() const { return "auto:" + (dir_.path() / "ttyK*").string(); }

  Watchdog watchdog_{90s, "device detection"};
  TempDir dir_;
  std::vector<std::unique_ptr<sim::PtyDevice>> devices_;
};

TEST_F(Detect, FindsTheAnsweringDevicesProbingAllAtOnce) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Find(Glob()), (std::vector<std::string>{Path(0), Path(3)}));
  EXPECT_LT(ElapsedMs(start), 10000);
  // All were asked at about the same time, not one after another: in turn,
  // the two silent ones alone would keep the probes busy for over two seconds
  // before ttyK3 was asked; all at once takes milliseconds, which leaves a
  // loaded machine ample slack to start the probes' threads.
  std::vector<sim::SimClock::time_point> first;
  for (const auto& device : devices_) {
    const auto requests = device->Requests();
    ASSERT_FALSE(requests.empty());
    first.push_back(requests.front().at);
  }
  const auto [earliest, latest] = std::minmax_element(first.begin(), first.end());
  EXPECT_LT(*latest - *earliest, 2000ms);
}

TEST_F(Detect, ConnectTakesTheFirstAnsweringPortInNameOrder) {
  ::setenv("KELVOR_MCU_PORT", Glob().c_str(), 1);
  ASSERT_EQ(MCU_Update_Connect(), MCU_CONNECT_OK);
  char port[512] = {};
  ASSERT_EQ(MCU_Update_GetPortName(port, sizeof port), MCU_EXT_OK);
  EXPECT_EQ(port, Path(0));
  EXPECT_EQ(MCU_Update_GetPortName(port, static_cast<uint32_t>(Path(0).size())), MCU_EXT_TOO_SMALL);

  char id[17] = {};
  ASSERT_EQ(MCU_Update_GetIdText(id, sizeof id), MCU_EXT_OK);
  EXPECT_EQ(std::string(id).substr(0, FAMILY_CODE_LENGTH), FAMILY_CODE);
  int32_t mode = -1;
  ASSERT_EQ(MCU_Update_GetMode(&mode), MCU_EXT_OK);
  EXPECT_EQ(mode, MODE_UPDATE);
  MCU_Update_DeviceInfo info{};
  ASSERT_EQ(MCU_Update_GetDeviceInfo(&info, sizeof info), MCU_EXT_OK);
  EXPECT_EQ(std::string(info.text_c).substr(0, BOARD_CODE_LENGTH), BOARD_CODE);
  EXPECT_EQ(MCU_Update_GetDeviceInfo(&info, sizeof info - 1), MCU_EXT_TOO_SMALL);
}

TEST_F(Detect, NoAnsweringPortMeansNoDevice) {
  const std::string silent = "auto:" + (dir_.path() / "ttyK[12]").string();
  EXPECT_TRUE(Find(silent).empty());
  ::setenv("KELVOR_MCU_PORT", silent.c_str(), 1);
  EXPECT_EQ(MCU_Update_Connect(), MCU_CONNECT_NO_DEVICE);
  char port[64];
  EXPECT_EQ(MCU_Update_GetPortName(port, sizeof port), MCU_EXT_NOT_CONNECTED);
  int32_t mode = 0;
  EXPECT_EQ(MCU_Update_GetMode(&mode), MCU_EXT_NOT_CONNECTED);
}

TEST(DetectArguments, AreChecked) {
  uint32_t count = 7;
  char names[8];
  EXPECT_EQ(MCU_Update_FindDevices(nullptr, names, sizeof names, &count), MCU_EXT_NULL_ARGUMENT);
  EXPECT_EQ(MCU_Update_FindDevices("auto", names, sizeof names, nullptr), MCU_EXT_NULL_ARGUMENT);
  EXPECT_EQ(MCU_Update_FindDevices("auto:", names, sizeof names, &count), MCU_EXT_BAD_PORT_NAME);
  EXPECT_EQ(MCU_Update_FindDevices("socket://h:0", names, sizeof names, &count), MCU_EXT_BAD_PORT_NAME);
  EXPECT_EQ(MCU_Update_FindDevices("auto:/nonexistent/tty*", names, sizeof names, &count), MCU_EXT_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(MCU_Update_GetIdText(nullptr, 17), MCU_EXT_NULL_ARGUMENT);
  EXPECT_EQ(MCU_Update_GetMode(nullptr), MCU_EXT_NULL_ARGUMENT);
}

}  // namespace
}  // namespace kelvor::test
