// What travels on the virtual device's line, on the device's clock: the
// requests it has decoded and the replies its firmware decides on.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace kelvor::sim {

// Steady, so that tests can drive the device with time points of their choosing.
using SimClock = std::chrono::steady_clock;

// One decoded request, as received (the CRC not included).
struct Request {
  uint8_t target = 0;
  uint8_t group = 0;
  uint8_t command = 0;
  std::vector<uint8_t> data;
  SimClock::time_point at;  // when its last byte had arrived
};

// A reply as the firmware means it, before any scripted fault alters it.
struct Reply {
  uint8_t group = 0;
  uint8_t command = 0;
  std::vector<uint8_t> data;
  SimClock::duration delay{};  // work done before it goes out (an erase, a write)
};

}  // namespace kelvor::sim
