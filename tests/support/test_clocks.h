// The clocks that tests and fuzz targets install in place of the system's.
// Header-only on the platform seam, so that the fuzz targets (built apart,
// against an instrumented library) share them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "platform.h"

namespace kelvor::test {

// A clock that moves only when someone pauses: every pause advances it at once
// by `stride` times its length, so a probe window or the start-up wait passes
// after a few pauses instead of seconds. Waiting for a reply takes no real time:
// the reply is there or it is not.
class SteppingClock final : public platform::Clock {
 public:
  explicit SteppingClock(uint32_t stride = 1) : stride_(stride) {}
  uint32_t NowMs() override { return now_.load(); }
  void SleepMs(uint32_t ms) override {
    now_.fetch_add(ms * stride_);
    std::this_thread::yield();  // a pause still lets the other threads run
  }
  std::chrono::microseconds RealSpan(uint32_t) override { return std::chrono::microseconds(0); }

 private:
  const uint32_t stride_;
  std::atomic<uint32_t> now_{0};
};

// A clock whose time runs `scale` times faster than real time.
class ScaledClock final : public platform::Clock {
 public:
  explicit ScaledClock(uint32_t scale) : scale_(scale), start_(std::chrono::steady_clock::now()) {}
  uint32_t NowMs() override {
    const auto real = std::chrono::steady_clock::now() - start_;
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(real).count() * scale_ /
                                 1000);
  }
  void SleepMs(uint32_t ms) override { std::this_thread::sleep_for(RealSpan(ms)); }
  std::chrono::microseconds RealSpan(uint32_t ms) override {
    return std::chrono::microseconds(static_cast<int64_t>(ms) * 1000 / scale_);
  }

 private:
  const uint32_t scale_;
  const std::chrono::steady_clock::time_point start_;
};

// A clock whose time runs `factor` times slower than real time: every wait of
// the library lasts `factor` times longer. A test that must tell "ended at
// once" from "waited out its time-out" gets a margin that no load can bridge.
class StretchedClock final : public platform::Clock {
 public:
  explicit StretchedClock(uint32_t factor) : factor_(factor), start_(std::chrono::steady_clock::now()) {}
  uint32_t NowMs() override {
    const auto real = std::chrono::steady_clock::now() - start_;
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(real).count() / factor_);
  }
  void SleepMs(uint32_t ms) override { std::this_thread::sleep_for(RealSpan(ms)); }
  std::chrono::microseconds RealSpan(uint32_t ms) override {
    return std::chrono::microseconds(static_cast<int64_t>(ms) * 1000 * factor_);
  }

 private:
  const uint32_t factor_;
  const std::chrono::steady_clock::time_point start_;
};

// Pauses `pause_divisor` times shorter (the clock still moves on by their
// whole length): the 5 s after the switch into update mode lasts 500 ms by
// default, still longer than a virtual device's switch. Waits for a reply last
// `stretch` times their length in real time, never less: a reply that comes is
// never given up however loaded the machine, where a scaled clock would cut
// the wait short.
class QuickPauseClock final : public platform::Clock {
 public:
  explicit QuickPauseClock(uint32_t stretch = 1, uint32_t pause_divisor = 10)
      : stretch_(stretch), pause_divisor_(pause_divisor), start_(std::chrono::steady_clock::now()) {}
  uint32_t NowMs() override {
    const auto real = std::chrono::steady_clock::now() - start_;
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(real).count() / stretch_) +
           skipped_.load();
  }
  void SleepMs(uint32_t ms) override {
    const auto real = std::chrono::microseconds(static_cast<int64_t>(ms) * 1000 / pause_divisor_);
    std::this_thread::sleep_for(real);
    // The part of the pause that real time (run `stretch` times slower) did not cover.
    const auto covered = static_cast<uint32_t>(real.count() / 1000 / stretch_);
    skipped_.fetch_add(ms > covered ? ms - covered : 0);
  }
  std::chrono::microseconds RealSpan(uint32_t ms) override {
    return std::chrono::microseconds(static_cast<int64_t>(ms) * 1000 * stretch_);
  }

 private:
  const uint32_t stretch_;
  const uint32_t pause_divisor_;
  const std::chrono::steady_clock::time_point start_;
  std::atomic<uint32_t> skipped_{0};
};

// Installs a clock for the scope of a test.
class ClockOverride {
 public:
  explicit ClockOverride(platform::Clock& clock) { platform::SetClock(&clock); }
  ~ClockOverride() { platform::SetClock(nullptr); }
  ClockOverride(const ClockOverride&) = delete;
  ClockOverride& operator=(const ClockOverride&) = delete;
};

}  // namespace kelvor::test
