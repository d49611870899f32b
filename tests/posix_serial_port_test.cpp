// The POSIX serial port on a pseudo-terminal: however many bytes one read()
// fetches ahead, ReadByte hands out one byte per call, in order, WaitingInput
// counts every byte not yet handed out, Purge drops them, and an empty line
// still gives up after the read time-out.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform.h"
#include "test_support.h"

namespace kelvor {
namespace {

using namespace std::chrono_literals;

class PosixSerialPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(::grantpt(master_), 0);
    ASSERT_EQ(::unlockpt(master_), 0);
    char name[256];
    ASSERT_EQ(::ptsname_r(master_, name, sizeof name), 0);
    port_ = platform::OpenDevicePath(name);
    ASSERT_TRUE(port_);
    ASSERT_TRUE(port_->ConfigureLine());
    ASSERT_TRUE(port_->ConfigureTimeouts());
  }
  void TearDown() override {
    port_.reset();
    if (master_ >= 0) ::close(master_);
  }

  void Send(const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // WaitingInput once `expected` bytes are there, or what it last said after 5 s.
  uint32_t WaitingWhenSettled(uint32_t expected) {
    uint32_t count = 0;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 5s) {
      EXPECT_TRUE(port_->WaitingInput(count));
      if (count == expected) break;
      std::this_thread::sleep_for(1ms);
    }
    return count;
  }

  test::Watchdog watchdog_{60s, "posix serial port"};
  int master_ = -1;
  std::unique_ptr<platform::SerialPort> port_;
};

std::vector<uint8_t> Sequence(size_t count, uint8_t first) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return bytes;
}

TEST_F(PosixSerialPortTest, OneBytePerReadInOrderAndTheCountFollows) {
  Send(Sequence(200, 0));
  EXPECT_EQ(WaitingWhenSettled(200), 200u);
  uint8_t byte = 0;
  ASSERT_EQ(port_->ReadByte(byte), platform::ReadStatus::Byte);
  EXPECT_EQ(byte, 0);
  uint32_t count = 0;
  ASSERT_TRUE(port_->WaitingInput(count));
  EXPECT_EQ(count, 199u);  // one handed out, the rest still counted

  Send(Sequence(5, 200));
  EXPECT_EQ(WaitingWhenSettled(204), 204u);
  for (int i = 1; i < 205; ++i) {
    ASSERT_EQ(port_->ReadByte(byte), platform::ReadStatus::Byte) << i;
    ASSERT_EQ(byte, static_cast<uint8_t>(i));
  }
  ASSERT_TRUE(port_->WaitingInput(count));
  EXPECT_EQ(count, 0u);
}

TEST_F(PosixSerialPortTest, MoreThanOneReadAheadStillCounted) {
  Send(Sequence(3000, 7));
  EXPECT_EQ(WaitingWhenSettled(3000), 3000u);
  uint8_t byte = 0;
  for (int i = 0; i < 3000; ++i) {
    ASSERT_EQ(port_->ReadByte(byte), platform::ReadStatus::Byte) << i;
    ASSERT_EQ(byte, static_cast<uint8_t>(7 + i));
  }
}

TEST_F(PosixSerialPortTest, PurgeDropsWhatWasReadAhead) {
  Send(Sequence(50, 1));
  EXPECT_EQ(WaitingWhenSettled(50), 50u);  // fetched ahead by now
  port_->Purge();
  uint32_t count = 1;
  ASSERT_TRUE(port_->WaitingInput(count));
  EXPECT_EQ(count, 0u);
  Send({0x42});
  EXPECT_EQ(WaitingWhenSettled(1), 1u);
  uint8_t byte = 0;
  ASSERT_EQ(port_->ReadByte(byte), platform::ReadStatus::Byte);
  EXPECT_EQ(byte, 0x42);
}

TEST_F(PosixSerialPortTest, EmptyLineGivesUpAfterTheReadTimeOut) {
  uint8_t byte = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(port_->ReadByte(byte), platform::ReadStatus::Empty);
  const auto elapsed = test::ElapsedMs(start);
  EXPECT_GE(elapsed, 500);
  EXPECT_LT(elapsed, 6000);  // ten times the 600 ms time-out: a read that blocks for good
}

}  // namespace
}  // namespace kelvor
