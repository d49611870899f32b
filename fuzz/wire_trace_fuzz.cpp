// The wire trace's formatter with any frame. For the two frames that carry a
// key (BOOT_UNLOCK, BOOT_FINISH), the line must not depend on the key's bytes
// at all: it equals the line of the same frame with the data zeroed. Every
// other frame must format without fault, its hex cut at the bound.
//
// Input: byte 0 bit 0 the direction, bits 1-2 the frame (0 unlock, 1 finish,
// else group and command from bytes 1 and 2), then the data.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frame_codec.h"
#include "protocol.h"
#include "wire_trace.h"

namespace {

using namespace kelvor;

std::string Format(TraceDirection direction, uint8_t group, uint8_t command, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> payload = {TARGET_MCU, group, command};
  payload.insert(payload.end(), data.begin(), data.end());
  payload.push_back(0);  // room for the CRC
  std::vector<uint8_t> frame(EncodedFrameMax(static_cast<uint32_t>(payload.size())));
  const uint32_t length = MCU_EncodeFrame(payload.data(), static_cast<uint32_t>(payload.size() - 1), frame.data());
  return FormatTraceFrame({.direction = direction,
                           .target = TARGET_MCU,
                           .group = group,
                           .command = command,
                           .data = data.data(),
                           .data_length = static_cast<uint32_t>(data.size()),
                           .wire = frame.data(),
                           .wire_length = length});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size < 3) return 0;
  const auto direction = (input[0] & 1) ? TraceDirection::FromDevice : TraceDirection::ToDevice;
  const uint32_t pick = (input[0] >> 1) & 3;
  std::vector<uint8_t> data(input + 3, input + std::min<size_t>(size, 3 + 2035));
  if (pick < 2) {
    const uint8_t command = pick == 0 ? BOOT_UNLOCK : BOOT_FINISH;
    const std::string line = Format(direction, GROUP_BOOT, command, data);
    const bool status_reply = direction == TraceDirection::FromDevice && data.size() == 1;
    if (!status_reply) {
      const std::string blank = Format(direction, GROUP_BOOT, command, std::vector<uint8_t>(data.size(), 0));
      // The escaped length may differ; the redacted count is all that may.
      if (line.find("<redacted ") == std::string::npos || line.substr(0, line.find("<redacted ")) !=
                                                              blank.substr(0, blank.find("<redacted "))) {
        std::abort();
      }
    }
    return 0;
  }
  const std::string line = Format(direction, input[1], input[2], data);
  const size_t hex = line.find(": ");
  if (hex != std::string::npos) {
    const size_t end = line.find(" ...", hex);
    const size_t digits = (end == std::string::npos ? line.size() : end) - hex - 2;
    if ((digits + 1) / 3 > TRACE_HEX_BYTES_MAX) std::abort();
  }
  return 0;
}
