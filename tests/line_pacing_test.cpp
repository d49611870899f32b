// The virtual device on a paced line: requests count as received only when
// their last byte could have arrived, replies leave no faster than the baud
// rate allows, and the adapter latency and flash write time delay replies.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "frame_codec.h"
#include "frames.h"
#include "protocol.h"
#include "pty_device.h"
#include "settings.h"
#include "test_support.h"
#include "virtual_device.h"

namespace kelvor {
namespace {

using namespace std::chrono_literals;
using sim::SimClock;
using test::CommandFrame;

// Data bytes 0-3 hold the address least significant byte first. Bytes 4-5 hold the length, and
// bytes 6-7 stay zero.
std::vector<uint8_t> ReadFlashRequest(uint32_t address) {
  std::vector<uint8_t> data(8);
  for (int i = 0; i < 4; ++i) data[i] = static_cast<uint8_t>(address >> (8 * i));
  data[5] = 0x02;  // 512, little-endian
  return CommandFrame(GROUP_INFO, INFO_READ_FLASH, data);
}

sim::DeviceOptions UpdateMode() {
  sim::DeviceOptions options;
  options.mode = MODE_UPDATE;
  return options;
}

// Counts ten bit times per byte. At 9600 baud that is 10/9600 s, about 1.042 ms per byte.
SimClock::duration ByteTime(uint32_t baud) {
  return std::chrono::duration_cast<SimClock::duration>(std::chrono::duration<double>(10.0 / baud));
}

TEST(LinePacing, RequestCountsOnlyOnceItsLastByteHasArrived) {
  sim::DeviceOptions options = UpdateMode();
  options.baud = 9600;
  sim::VirtualDevice device(options);
  const auto frame = CommandFrame(GROUP_INFO, INFO_GET_MODE);
  const auto t0 = SimClock::now();
  // The last byte of the frame lands one byte time per frame byte after t0.
  const auto arrival = t0 + ByteTime(9600) * static_cast<int>(frame.size());

  // Receive only queues the bytes; the request is not counted until TakeDue reaches its arrival
  // time.
  device.Receive(frame.data(), frame.size(), t0);
  EXPECT_TRUE(device.Requests().empty());
  ASSERT_TRUE(device.NextDue().has_value());
  // The microsecond margin on both sides absorbs rounding from the double-to-duration conversion
  // in ByteTime.
  EXPECT_LE(*device.NextDue(), arrival + 1us);
  EXPECT_GE(*device.NextDue(), arrival - 1us);

  // Just before arrival nothing is due and no request is recorded yet.
  EXPECT_TRUE(device.TakeDue(arrival - 100us).empty());
  EXPECT_TRUE(device.Requests().empty());
  device.TakeDue(arrival + 1us);
  ASSERT_EQ(device.Requests().size(), 1u);
  EXPECT_GE(device.Requests()[0].at, arrival - 1us);
}

TEST(LinePacing, ReplyBytesLeaveNoFasterThanTheBaudRate) {
  constexpr uint32_t kBaud = 9600;
  sim::DeviceOptions options = UpdateMode();
  options.baud = kBaud;
  sim::VirtualDevice device(options);
  const auto request = ReadFlashRequest(APP_FLASH_ADDRESS);
  const auto t0 = SimClock::now();
  device.Receive(request.data(), request.size(), t0);
  const auto arrival = t0 + ByteTime(kBaud) * static_cast<int>(request.size());

  // Step through time: by any instant, no more bytes may have come out than
  // the line could carry since the request arrived.
  std::vector<uint8_t> reply;
  auto t = t0;
  // Time advances in 200 us steps and collects whatever TakeDue releases, until FRAME_END arrives
  // or 5 s pass.
  while (reply.empty() || reply.back() != FRAME_END) {
    t += 200us;
    ASSERT_LT(t - t0, 5s) << "reply never completed";
    const auto due = device.TakeDue(t);
    reply.insert(reply.end(), due.begin(), due.end());
    // This is the number of whole bytes the line could carry since the request arrived. The check
    // that follows allows one byte of slack.
    const auto carried = t < arrival ? 0 : (t - arrival) / ByteTime(kBaud);
    ASSERT_LE(static_cast<long long>(reply.size()), static_cast<long long>(carried) + 1);
  }
  // The reply carries 512 bytes of flash plus framing, so it must be longer than 512.
  EXPECT_GT(reply.size(), 512u);
  const auto wire = ByteTime(kBaud) * static_cast<int>(reply.size());
  EXPECT_GE(t - arrival, wire - 1ms);
  EXPECT_LE(t - arrival, wire + 5ms);  // and not much slower either
}

// With default options there is no pacing: the request counts at once and the whole reply is due
// at t0.
TEST(LinePacing, UnpacedByDefault) {
  sim::VirtualDevice device(UpdateMode());
  const auto request = ReadFlashRequest(APP_FLASH_ADDRESS);
  const auto t0 = SimClock::now();
  device.Receive(request.data(), request.size(), t0);
  ASSERT_EQ(device.Requests().size(), 1u);
  const auto reply = device.TakeDue(t0);
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(reply.back(), FRAME_END);
}

TEST(LinePacing, LatencyAndWriteTimeDelayReplies) {
  sim::DeviceOptions options = UpdateMode();
  options.latency = 30ms;
  options.write_time = 20ms;
  sim::VirtualDevice device(options);
  const auto t0 = SimClock::now();

  const auto unlock =
      CommandFrame(GROUP_BOOT, BOOT_UNLOCK, std::vector<uint8_t>(UNLOCK_WORD.begin(), UNLOCK_WORD.end()));
  device.Receive(unlock.data(), unlock.size(), t0);
  // With 30 ms of latency the unlock reply is not due at 29 ms but is due at exactly 30 ms.
  EXPECT_TRUE(device.TakeDue(t0 + 29ms).empty());
  EXPECT_FALSE(device.TakeDue(t0 + 30ms).empty());  // latency only
  ASSERT_TRUE(device.unlocked());

  // The write request has the address in bytes 0-3 and the length 0x0200 in bytes 4-5, followed by
  // BLOCK_SIZE bytes of 0x5A.
  std::vector<uint8_t> write(8 + BLOCK_SIZE, 0x5A);
  for (int i = 0; i < 4; ++i) write[i] = static_cast<uint8_t>(APP_FLASH_ADDRESS >> (8 * i));
  write[4] = 0x00;
  write[5] = 0x02;
  write[6] = write[7] = 0x00;
  const auto frame = CommandFrame(GROUP_BOOT, BOOT_WRITE, write);
  // Sent 100 ms later, after the unlock reply has been taken.
  const auto t1 = t0 + 100ms;
  device.Receive(frame.data(), frame.size(), t1);
  // The write reply waits for 30 ms of latency plus 20 ms of write time, so it is due at t1 + 50
  // ms and not at 49 ms.
  EXPECT_TRUE(device.TakeDue(t1 + 49ms).empty());
  const auto reply = device.TakeDue(t1 + 50ms);  // latency and write time
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(reply[reply.size() - 3], 0x01);  // status 1, then CRC and FRAME_END
}

// Through the pseudo-terminal: a whole exchange cannot beat the line.
TEST(LinePacing, PtyExchangeTakesAtLeastTheWireTime) {
  test::Watchdog watchdog(60s, "paced pty exchange");
  constexpr uint32_t kBaud = 4800;
  sim::PtyOptions options;
  options.device = UpdateMode();
  options.device.baud = kBaud;
  sim::PtyDevice host(options);
  // Opens the slave side as a host program would. O_NOCTTY keeps it from becoming the controlling
  // terminal.
  const int fd = ::open(host.slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);

  const auto request = ReadFlashRequest(APP_FLASH_ADDRESS);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::vector<uint8_t> reply;
  uint8_t buffer[1024];
  while (reply.empty() || reply.back() != FRAME_END) {
    pollfd pfd{fd, POLLIN, 0};
    // Each wait for more reply bytes is bounded at 10 s.
    ASSERT_GT(::poll(&pfd, 1, 10000), 0) << "no reply";
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    ASSERT_GT(got, 0);
    reply.insert(reply.end(), buffer, buffer + got);
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(fd);

  // The wire time covers both directions at ten bits per byte. For example, 600 bytes in all at
  // 4800 baud take 1.25 s.
  const double wire = double(request.size() + reply.size()) * 10.0 / kBaud;
  EXPECT_GT(reply.size(), 512u);
  // Only 20 ms of slack is allowed below the wire time; the upper bound is loose.
  EXPECT_GE(elapsed, wire - 0.02);
  EXPECT_LT(elapsed, wire + 5.0);
}

}  // namespace
}  // namespace kelvor
