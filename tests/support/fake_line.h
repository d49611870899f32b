// An in-memory serial line that stands in for the port where a real one cannot
// show a case quickly: time-outs, failed reads and writes, exact reply bytes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "frame_codec.h"
#include "platform.h"

namespace kelvor::test {

using Bytes = std::vector<uint8_t>;

// A reply frame with a correct CRC: target, group, command, data.
Bytes ReplyFrame(uint8_t group, uint8_t command, const Bytes& data, uint8_t target = TARGET_MCU);
// The default identification answers of a good device.
Bytes GoodIdData();
Bytes GoodDeviceInfoData();

struct Request {
  uint8_t group = 0;
  uint8_t command = 0;
  Bytes data;
};

class FakeLine {
 public:
  // Answers a decoded request with bytes to put on the line (or nothing).
  using Responder = std::function<Bytes(const Request&)>;

  FakeLine();

  // Installs this line as the library's port for every open; undone by the destructor.
  void Install();
  ~FakeLine();

  void SetResponder(Responder responder);
  void Feed(const Bytes& bytes);
  std::vector<Request> Requests();
  Bytes Written();
  void ClearWritten();

  // Fault switches.
  bool refuse_open_name_1 = false;   // "COM6" fails, "\\.\COM6" opens
  bool refuse_all_opens = false;
  bool fail_configure = false;
  std::function<bool()> fail_write = [] { return false; };
  std::atomic<bool> hung_up{false};   // reads fail at once, for ever; set while the receiver runs
  std::chrono::milliseconds read_timeout{600};

  std::vector<std::string> opened_names;
  int read_calls = 0;

 private:
  friend class FakePort;
  bool Write(const uint8_t* data, uint32_t length);
  platform::ReadStatus Read(uint8_t& byte);
  void WaitForInput(uint32_t max_ms);
  uint32_t Waiting();

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<uint8_t> input_;
  Bytes written_;
  std::vector<Request> requests_;
  FrameCollector collector_;
  Responder responder_;
};

// A clock whose time runs `scale` times faster than real time.
class ScaledClock final : public platform::Clock {
 public:
  explicit ScaledClock(uint32_t scale);
  uint32_t NowMs() override;
  void SleepMs(uint32_t ms) override;
  std::chrono::microseconds RealSpan(uint32_t ms) override;

 private:
  uint32_t scale_;
  std::chrono::steady_clock::time_point start_;
};

// A clock that moves only when someone pauses: every pause advances it at
// once, by `stride` times its length.
class SteppingClock final : public platform::Clock {
 public:
  explicit SteppingClock(uint32_t stride = 1) : stride_(stride) {}
  uint32_t NowMs() override { return now_.load(); }
  void SleepMs(uint32_t ms) override {
    now_.fetch_add(ms * stride_);
    std::this_thread::yield();
  }
  std::chrono::microseconds RealSpan(uint32_t ms) override { return std::chrono::microseconds(ms); }

 private:
  uint32_t stride_;
  std::atomic<uint32_t> now_{0};
};

// Installs a clock for the scope of a test.
class ClockOverride {
 public:
  explicit ClockOverride(platform::Clock& clock) { platform::SetClock(&clock); }
  ~ClockOverride() { platform::SetClock(nullptr); }
};

}  // namespace kelvor::test

#include <gtest/gtest.h>

#include "test_support.h"

namespace kelvor::test {

// The library connected to a FakeLine whose device answers the identification
// and then whatever `Answer` installs. Reads give up after 50 ms here.
class FakeDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Handles every request after the connection; the probe is answered by the fixture.
  void Answer(FakeLine::Responder handler);

  FakeLine line;
  Watchdog watchdog{std::chrono::seconds(120), "fake device test"};
};

}  // namespace kelvor::test
