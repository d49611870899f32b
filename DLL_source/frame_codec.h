// Frame codec: pure functions and a byte-fed collector. No I/O, no clock.
//
// On the wire: FRAME_START, the escaped payload and its Crc8Nibble, FRAME_END.
// Each byte 0xF0..0xF3 travels as FRAME_ESCAPE, byte - 0xF0.
#pragma once

#include <cstdint>

#include "protocol.h"
#include "wire_format.h"  // Crc8Nibble, IsReserved, EncodedFrameMax

namespace kelvor {

// Stores the CRC at payload[n] (payload needs room for it), writes the frame
// into `frame` (at least EncodedFrameMax(n) bytes) and returns its length.
[[nodiscard]] uint32_t MCU_EncodeFrame(uint8_t* payload, uint32_t n, uint8_t* frame);

// Receiver results.
inline constexpr int32_t RX_FRAME = 1;
inline constexpr int32_t RX_NOTHING = 0;
inline constexpr int32_t RX_PORT_CLOSED = -1;
inline constexpr int32_t RX_BAD_ESCAPE_OR_SHORT = -7;
inline constexpr int32_t RX_BAD_CRC = -8;
inline constexpr int32_t RX_OVERFLOW = -9;

// Collects the escaped body of one frame, a byte at a time. Bytes before
// FRAME_START are discarded; a second FRAME_START starts the body again.
class FrameCollector {
 public:
  enum class Step {
    Discarded,   // hunting: the byte was not FRAME_START
    Collecting,  // the frame is under way (FRAME_START seen, byte stored or restart)
    Complete,    // FRAME_END: body() holds the escaped body
    Overflow,    // a byte arrived with FRAME_BODY_MAX bytes collected; hunting again
  };

  void Reset() {
    in_frame_ = false;
    length_ = 0;
  }
  Step Push(uint8_t byte);
  const uint8_t* body() const { return body_; }
  uint32_t body_length() const { return length_; }

 private:
  bool in_frame_ = false;
  uint32_t length_ = 0;
  uint8_t body_[FRAME_BODY_MAX];
};

struct DecodedFrame {
  uint8_t target = 0;
  uint8_t group = 0;
  uint8_t command = 0;
  const uint8_t* data = nullptr;  // points into the caller's payload buffer
  int32_t data_length = 0;
};

// Unescapes an escaped body into `payload` (FRAME_BODY_MAX bytes), checks the
// CRC and then the length. Returns RX_FRAME, RX_BAD_ESCAPE_OR_SHORT or RX_BAD_CRC;
// `out` is set only on RX_FRAME.
[[nodiscard]] int32_t MCU_DecodeBody(const uint8_t* body, uint32_t length, uint8_t* payload, DecodedFrame& out);

}  // namespace kelvor
