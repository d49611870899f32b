// The wire's field rules as the device applies them: multi-byte fields travel
// little-endian, and 0xF0..0xF3 are reserved for framing. Kept here alone so
// that the device's parts read them from one place.
#pragma once

#include <cstdint>
#include <vector>

#include "protocol.h"

namespace kelvor::sim {

[[nodiscard]] constexpr uint32_t ReadLe32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

inline void AppendLe32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

[[nodiscard]] constexpr bool IsReserved(uint8_t b) { return b >= FRAME_ESCAPE && b <= FRAME_RESERVED_LAST; }

}  // namespace kelvor::sim
