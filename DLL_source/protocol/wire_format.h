// The byte-level rules of the wire that more than one program needs: field
// order, which bytes are reserved, the CRC and what a frame costs. Header-only
// and pure, so the library, the virtual device, the command line and the
// window all compute them the same way.
#pragma once

#include <cstdint>
#include <span>

#include "protocol.h"

namespace kelvor {

// Multi-byte fields travel little-endian.
[[nodiscard]] constexpr uint32_t ReadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

constexpr void WriteLe32(uint8_t* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Appends to any byte container with push_back (std::vector, std::string).
template <typename Bytes>
void AppendLe32(Bytes& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// 0xF0..0xF3 frame the wire; in a payload or CRC each travels as two bytes.
[[nodiscard]] constexpr bool IsReserved(uint8_t b) {
  return b >= FRAME_ESCAPE && b <= FRAME_RESERVED_LAST;
}

// CRC-8, generator 0x5A, most significant bit first, worked a nibble at a time.
[[nodiscard]] constexpr uint8_t Crc8Nibble(const uint8_t* bytes, uint32_t count) {
  constexpr uint8_t table[16] = {0x00, 0x5A, 0xB4, 0xEE, 0x32, 0x68, 0x86, 0xDC,
                                 0x64, 0x3E, 0xD0, 0x8A, 0x56, 0x0C, 0xE2, 0xB8};
  uint8_t reg = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t b = bytes[i];
    reg = static_cast<uint8_t>((reg << 4) ^ table[(reg >> 4) ^ (b >> 4)]);
    reg = static_cast<uint8_t>((reg << 4) ^ table[(reg >> 4) ^ (b & 0x0F)]);
  }
  return reg;
}

// Length of the frame that a payload of n bytes (before its CRC) encodes to, at most.
[[nodiscard]] constexpr uint32_t EncodedFrameMax(uint32_t n) { return 2 * (n + 1) + 2; }

// How many bytes of a payload and its CRC need escaping.
[[nodiscard]] constexpr uint32_t EscapedCount(std::span<const uint8_t> payload) {
  uint32_t count = IsReserved(Crc8Nibble(payload.data(), static_cast<uint32_t>(payload.size()))) ? 1 : 0;
  for (uint8_t b : payload) count += IsReserved(b) ? 1 : 0;
  return count;
}

// The exact length of the frame a payload encodes to: start, payload, CRC,
// one extra byte per escape, end.
[[nodiscard]] constexpr uint32_t EncodedFrameLength(std::span<const uint8_t> payload) {
  return static_cast<uint32_t>(payload.size()) + 1 + EscapedCount(payload) + 2;
}

}  // namespace kelvor
