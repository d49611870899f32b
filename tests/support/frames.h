// Whole frames as the tests and the fuzz targets build them: the library's own
// encoder, so the CRC and the escaping are right by construction.
//
// Header-only, for the same reason as stepping_clock.h.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "frame_codec.h"
#include "protocol.h"

namespace kelvor::test {

using Bytes = std::vector<uint8_t>;

// The frame that `payload` (target, group, command, data; no CRC) encodes to.
[[nodiscard]] inline Bytes EncodePayload(Bytes payload) {
  const auto n = static_cast<uint32_t>(payload.size());
  payload.push_back(0);  // room for the CRC
  Bytes frame(EncodedFrameMax(n));
  frame.resize(MCU_EncodeFrame(payload.data(), n, frame.data()));
  return frame;
}

// The frame of one request or reply.
[[nodiscard]] inline Bytes CommandFrame(uint8_t group, uint8_t command, const Bytes& data = {},
                                        uint8_t target = TARGET_MCU) {
  Bytes payload = {target, group, command};
  payload.insert(payload.end(), data.begin(), data.end());
  return EncodePayload(std::move(payload));
}

// A 32-bit field as it goes on the wire, little-endian.
[[nodiscard]] inline Bytes Le32(uint32_t value) {
  return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
          static_cast<uint8_t>(value >> 24)};
}

[[nodiscard]] inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace kelvor::test
