/*
 * Builds outgoing frames and turns received bytes back into payloads. MCU_EncodeFrame appends the
 * CRC and escapes each byte, FrameCollector::Push gathers an escaped body one byte at a time, and
 * MCU_DecodeBody unescapes that body, checks its CRC and splits off the header. A receiver calls
 * Push until it returns Complete, then passes body() and body_length() to MCU_DecodeBody.
 */
#include "frame_codec.h"

namespace kelvor {

uint32_t MCU_EncodeFrame(uint8_t* payload, uint32_t n, uint8_t* frame) {
  payload[n] = Crc8Nibble(payload, n);
  uint32_t pos = 0;
  frame[pos++] = FRAME_START;
  // The loop uses <= so the CRC byte at payload[n] is escaped too; a reserved byte b goes out as
  // FRAME_ESCAPE followed by b - FRAME_ESCAPE.
  for (uint32_t i = 0; i <= n; ++i) {
    const uint8_t b = payload[i];
    if (IsReserved(b)) {
      frame[pos++] = FRAME_ESCAPE;
      frame[pos++] = static_cast<uint8_t>(b - FRAME_ESCAPE);
    } else {
      frame[pos++] = b;
    }
  }
  frame[pos] = FRAME_END;
  return pos + 1;
}

FrameCollector::Step FrameCollector::Push(uint8_t byte) {
  if (!in_frame_) {
    if (byte != FRAME_START) return Step::Discarded;
    in_frame_ = true;
    length_ = 0;
    return Step::Collecting;
  }
  if (byte == FRAME_START) {
    length_ = 0;
    return Step::Collecting;
  }
  if (byte == FRAME_END) {
    in_frame_ = false;
    return Step::Complete;
  }
  // Overflow is detected only when another body byte arrives, so a body of exactly FRAME_BODY_MAX
  // bytes still completes.
  if (length_ == FRAME_BODY_MAX) {
    Reset();
    return Step::Overflow;
  }
  body_[length_++] = byte;
  return Step::Collecting;
}

int32_t MCU_DecodeBody(const uint8_t* body, uint32_t length, uint8_t* payload, DecodedFrame& out) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < length; ++i) {
    if (body[i] != FRAME_ESCAPE) {
      payload[n++] = body[i];
      continue;
    }
    if (i + 1 == length) break;  // a final escape yields nothing
    const uint8_t code = body[++i];
    if (code > FRAME_RESERVED_LAST - FRAME_ESCAPE) return RX_BAD_ESCAPE_OR_SHORT;
    payload[n++] = static_cast<uint8_t>(FRAME_ESCAPE + code);
  }
  // The CRC is checked before the length, so a two-byte payload with a bad CRC reports RX_BAD_CRC.
  if (n >= 2 && Crc8Nibble(payload, n - 1) != payload[n - 1]) return RX_BAD_CRC;
  if (n < 3) return RX_BAD_ESCAPE_OR_SHORT;
  out.target = payload[0];
  out.group = payload[1];
  out.command = payload[2];
  out.data = payload + 3;
  // The CRC byte is excluded: n = 6 holds target, group, command, two data bytes and the CRC, so
  // data_length is 2.
  out.data_length = n > 3 ? static_cast<int32_t>(n - 4) : 0;
  return RX_FRAME;
}

}  // namespace kelvor
