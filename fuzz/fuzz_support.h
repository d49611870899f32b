// Pieces shared by the fuzz targets: a clock whose pauses cost no real time,
// a byte stream that a serial port plays back, and a check that reports a
// broken invariant as a crash so that libFuzzer keeps the input.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <cstring>

#include "frame_codec.h"
#include "platform.h"

namespace kelvor::fuzz {

#define FUZZ_CHECK(condition)                                                          \
  do {                                                                                 \
    if (!(condition)) {                                                                \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                    \
    }                                                                                  \
  } while (0)

// The answer to the identification request that the first probe accepts.
inline std::vector<uint8_t> IdentificationAnswer() {
  uint8_t payload[3 + 16 + 1] = {TARGET_MCU, GROUP_INFO, INFO_GET_ID};
  std::memcpy(payload + 3, FAMILY_CODE, FAMILY_CODE_LENGTH);
  uint8_t frame[EncodedFrameMax(3 + 16)];
  const uint32_t length = MCU_EncodeFrame(payload, 3 + 16, frame);
  return std::vector<uint8_t>(frame, frame + length);
}

// A port whose settings and purge always succeed; targets supply the line.
class AcceptingPort : public platform::SerialPort {
 public:
  bool ConfigureLine() override { return true; }
  bool ConfigureTimeouts() override { return true; }
  void Purge() override {}
};

// Time moves only when the library pauses, `stride` ms per paused ms, so a
// probe window or the start-up wait passes after a few pauses instead of
// seconds. Reply waits last no real time: a reply either is there or not.
class InstantClock final : public platform::Clock {
 public:
  explicit InstantClock(uint32_t stride) : stride_(stride) {}
  uint32_t NowMs() override { return now_.load(); }
  void SleepMs(uint32_t ms) override { now_.fetch_add(ms * stride_); }
  std::chrono::microseconds RealSpan(uint32_t) override { return std::chrono::microseconds(0); }

 private:
  const uint32_t stride_;
  std::atomic<uint32_t> now_{0};
};

// Bytes for the port to hand out one at a time; at the end every read is empty.
struct ByteStream {
  std::vector<uint8_t> bytes;
  size_t next = 0;
  size_t left() const { return bytes.size() - next; }
};

}  // namespace kelvor::fuzz
