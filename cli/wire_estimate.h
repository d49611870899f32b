// What an update puts on the serial line, computed offline from an image: the
// frames of every exchange, their escaping, and the time they take at the line
// rate. Pure computation, no I/O, so that tools and benchmarks share one count.
#pragma once

#include <cstdint>
#include <span>

#include "wire_format.h"

namespace kelvor::wire {

inline constexpr uint32_t kLineBaud = 115200;
inline constexpr uint32_t kBitsPerByte = 10;  // 8N1: start, 8 data, stop


// Request and reply bytes of a group of exchanges.
struct Traffic {
  uint64_t frames = 0;         // request frames; each has one reply frame
  uint64_t request_bytes = 0;  // on the wire, delimiters and escapes included
  uint64_t reply_bytes = 0;
  uint64_t bytes() const { return request_bytes + reply_bytes; }
};

struct WireEstimate {
  uint64_t image_size = 0;
  uint64_t application_length = 0;  // image bytes from 0x10000 on
  uint64_t blocks = 0;              // 512-byte blocks; the last is padded with zeros
  // The write loop's request payloads with their CRCs, before escaping, and
  // how many of those bytes go out as two bytes.
  uint64_t write_payload_bytes = 0;
  uint64_t write_escaped_bytes = 0;

  Traffic write;   // BOOT_WRITE per block and its status reply
  Traffic check;   // INFO_READ_FLASH per block and its 512-byte answer
  Traffic fixed;   // mode query, unlock, erase, info block, finish, status, reboot

  double EscapedShare() const {
    return write_payload_bytes ? double(write_escaped_bytes) / double(write_payload_bytes) : 0.0;
  }
  uint64_t WireBytes(bool with_check) const {
    return write.bytes() + fixed.bytes() + (with_check ? check.bytes() : 0);
  }
  // Line time only: device processing, reply latency and the library's pauses
  // are not included.
  double Seconds(bool with_check, uint32_t baud = kLineBaud) const {
    return double(WireBytes(with_check)) * kBitsPerByte / double(baud);
  }
};

// The traffic of a whole update of `image` on a device already in update mode,
// with the default unlock word and finish seal. A flash read answer is taken
// to lead with the echoed address; identification answers (16-byte id text,
// 80-byte record) are counted without escapes.
[[nodiscard]] WireEstimate EstimateWire(std::span<const uint8_t> image);

}  // namespace kelvor::wire
