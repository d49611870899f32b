// The library through the real ser2net: the virtual device on a pty, ser2net
// sharing it on 127.0.0.1, and KELVOR_MCU_PORT naming socket:// or
// rfc2217://. A whole update with the read-back check must leave the image in
// the device's flash, also when it is full of 0xFF (which Telnet doubles) and
// of the frame codec's reserved bytes (which it escapes).
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "Kelvor_MCU_Update.h"
#include "protocol.h"
#include "pty_device.h"
#include "ser2net.h"
#include "test_support.h"

namespace kelvor::test {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// The boot area, the version at the info block, and an application of 0xFF
// runs mixed with the reserved values 0xF0 to 0xF3.
Bytes FfAndReservedImage(uint32_t app_size) {
  Bytes image = MakeImage(APP_IMAGE_OFFSET + app_size);
  const uint8_t pattern[] = {0xFF, 0xFF, 0xF1, 0xFF, 0xF2, 0xF0, 0xFF, 0xF3, 0xFF, 0xFF, 0xFF, 0x00, 0xF0};
  for (uint32_t i = 0; i < app_size; ++i) image[APP_IMAGE_OFFSET + i] = pattern[i % sizeof pattern];
  return image;
}

class Ser2netTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    sim::PtyOptions options;
    options.device.mode = MODE_UPDATE;  // no 5 s switch from the application
    options.link_path = (dir_.path() / "device").string();
    device_ = std::make_unique<sim::PtyDevice>(options);
    server_ = std::make_unique<Ser2net>(dir_, device_->port_path());
  }
  void TearDown() override {
    MCU_Update_Disconnect();
    ::unsetenv("KELVOR_MCU_PORT");
  }

  std::string Url() const {
    return std::string(GetParam()) == "socket" ? server_->SocketUrl() : server_->Rfc2217Url();
  }

  Watchdog watchdog_{150s, "update through ser2net"};
  TempDir dir_;
  std::unique_ptr<sim::PtyDevice> device_;
  std::unique_ptr<Ser2net> server_;
};

TEST_P(Ser2netTest, AWholeVerifiedUpdateOfFfAndReservedBytes) {
  const Bytes image = FfAndReservedImage(96 * 1024 + 100);
  const std::string path = dir_.Write("ff.BIN", image).string();
  ::setenv("KELVOR_MCU_PORT", Url().c_str(), 1);
  ASSERT_EQ(MCU_Update_Connect(), MCU_CONNECT_OK) << server_->Log();
  ASSERT_EQ(VerifiedUpdate(path), 1);
  MCU_Update_Disconnect();

  const Bytes flash = device_->Flash();
  EXPECT_TRUE(std::equal(image.begin() + APP_IMAGE_OFFSET, image.end(), flash.begin() + APP_IMAGE_OFFSET))
      << "application";
  EXPECT_TRUE(std::equal(image.begin() + INFO_BLOCK_OFFSET, image.begin() + INFO_BLOCK_OFFSET + 16,
                         flash.begin() + INFO_BLOCK_OFFSET))
      << "info block";
}

TEST_P(Ser2netTest, ConnectsAgainAfterAServerRestart) {
  ::setenv("KELVOR_MCU_PORT", Url().c_str(), 1);
  ASSERT_EQ(MCU_Update_Connect(), MCU_CONNECT_OK);
  server_->Kill();
  // The line is gone: the next exchange fails at once or within its reply
  // time-out (2 s), not after the erase's 20 s.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(MCU_Update_EnterUpdateModeAndEraseFlash(), MCU_ENTER_MODE_QUERY_FAILED);
  EXPECT_LT(ElapsedMs(start), 10000);
  EXPECT_EQ(MCU_Update_Connect(), MCU_CONNECT_PORT_FAILED) << "nobody listens";
  ASSERT_TRUE(server_->Restart());
  EXPECT_EQ(MCU_Update_Connect(), MCU_CONNECT_OK) << server_->Log();
}

INSTANTIATE_TEST_SUITE_P(Schemes, Ser2netTest, ::testing::Values("socket", "rfc2217"),
                         [](const auto& info) { return std::string(info.param); });

// Names that cannot be a port fail to open, and nothing is contacted.
TEST(RemotePortName, AMalformedOrUnknownNameFailsToOpen) {
  for (const char* name : {"socket://host", "socket://h:99999", "telnet://127.0.0.1:23", "socket://$(id):1"}) {
    ::setenv("KELVOR_MCU_PORT", name, 1);
    EXPECT_EQ(MCU_Update_Connect(), MCU_CONNECT_PORT_FAILED) << name;
  }
  ::unsetenv("KELVOR_MCU_PORT");
}

}  // namespace
}  // namespace kelvor::test
