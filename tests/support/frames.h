// Whole frames as the tests and the fuzz targets build them: the library's own
// encoder, so the CRC and the escaping are right by construction.
//
// Header-only, for the same reason as stepping_clock.h.
#pragma once

#include <cstdint>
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

}  // namespace kelvor::test
