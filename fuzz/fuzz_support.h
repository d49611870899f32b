// Pieces shared by the fuzz targets: the identification answer and the
// connection it opens, a port whose settings always succeed, a byte stream that
// a serial port plays back, and a check that reports a broken invariant as a
// crash so that libFuzzer keeps the input. Targets that run the library on
// their own thread take the instant clock below; those with a second thread
// that must get the processor take the tests' stepping clock (test_clocks.h).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "Kelvor_MCU_Update.h"
#include "frames.h"
#include "platform.h"
#include "serial_link.h"
#include "test_clocks.h"

namespace kelvor::fuzz {

using test::SteppingClock;

// A clock that never sleeps and never yields: every pause moves it on at once
// by `stride` times its length, so a probe window or a wait for a reply passes
// in a few calls without a system call.
class InstantClock final : public platform::Clock {
 public:
  explicit InstantClock(uint32_t stride = 1) : stride_(stride) {}
  uint32_t NowMs() override { return now_.load(std::memory_order_relaxed); }
  void SleepMs(uint32_t ms) override { now_.fetch_add(ms * stride_, std::memory_order_relaxed); }
  std::chrono::microseconds RealSpan(uint32_t) override { return std::chrono::microseconds(0); }

 private:
  const uint32_t stride_;
  std::atomic<uint32_t> now_{0};
};

#define FUZZ_CHECK(condition)                                                          \
  do {                                                                                 \
    if (!(condition)) {                                                                \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                    \
    }                                                                                  \
  } while (0)

// The answer to the identification request that the first probe accepts.
inline std::vector<uint8_t> IdentificationAnswer() {
  std::vector<uint8_t> id(16, 0);
  std::copy(FAMILY_CODE, FAMILY_CODE + FAMILY_CODE_LENGTH, id.begin());
  return test::CommandFrame(GROUP_INFO, INFO_GET_ID, id);
}

// A port whose settings and purge always succeed; targets supply the line.
class AcceptingPort : public platform::SerialPort {
 public:
  bool ConfigureLine() override { return true; }
  bool ConfigureTimeouts() override { return true; }
  void Purge() override {}
};

// Bytes for the port to hand out one at a time; at the end every read is empty.
// Where an input's control byte asks for them (bit 0: empty reads, bit 1:
// failed reads; bits 2-7 place them), a gap before roughly every eighth read;
// nothing when the read goes ahead.
inline std::optional<platform::ReadStatus> GapBefore(uint32_t read, uint8_t gaps) {
  if ((gaps & 3) == 0 || ((read * 37u + (gaps >> 2)) & 7) != 0) return std::nullopt;
  return (gaps & 2) && (read & 1) ? platform::ReadStatus::Failed : platform::ReadStatus::Empty;
}

struct ByteStream {
  std::vector<uint8_t> bytes;
  size_t next = 0;
  size_t left() const { return bytes.size() - next; }
};

// Makes every port the library opens a new Port, and its clock `clock`.
template <typename Port>
void UsePorts(platform::Clock& clock) {
  platform::SetClock(&clock);
  platform::SetPortOpener([](const char*) { return std::make_unique<Port>(); });
}

// Connects the library through Port, whose reads on the connecting thread play
// `identification`, loaded here with the answer the first probe takes; returns
// once the receiver thread runs.
template <typename Port>
void ConnectThrough(platform::Clock& clock, ByteStream& identification) {
  UsePorts<Port>(clock);
  identification = ByteStream{IdentificationAnswer()};
  FUZZ_CHECK(MCU_Update_Connect() == 1);
  while (!DefaultLink().Running()) std::this_thread::yield();
}

}  // namespace kelvor::fuzz
