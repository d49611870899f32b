// Frame codec: checksum, encoder and the receiver's rules, byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame_codec.h"
#include "frames.h"

namespace kelvor {
namespace {

using Bytes = std::vector<uint8_t>;

using test::EncodePayload;

// Outcome of the first frame in a stream. payload and data_length are filled only when result is
// RX_FRAME; otherwise data_length stays -1.
struct Received {
  int32_t result = RX_NOTHING;
  Bytes payload;  // target, group, command, data
  int32_t data_length = -1;
};

// What the receiver makes of a byte stream: the first frame's result.
Received Receive(const Bytes& stream) {
  FrameCollector collector;
  collector.Reset();
  for (uint8_t b : stream) {
    const auto step = collector.Push(b);
    // Overflow ends the run at once with RX_OVERFLOW and no payload, so the bytes after it are
    // never pushed.
    if (step == FrameCollector::Step::Overflow) return {RX_OVERFLOW, {}, -1};
    // Bytes that do not finish a frame only feed the collector; decoding starts only on Complete.
    if (step != FrameCollector::Step::Complete) continue;
    uint8_t payload[FRAME_BODY_MAX];
    DecodedFrame frame;
    Received r;
    r.result = MCU_DecodeBody(collector.body(), collector.body_length(), payload, frame);
    // On success the payload is rebuilt as target, group and command followed by the data bytes,
    // so it compares directly with the unescaped payload that was given to EncodePayload.
    if (r.result == RX_FRAME) {
      r.payload = {frame.target, frame.group, frame.command};
      r.payload.insert(r.payload.end(), frame.data, frame.data + frame.data_length);
      r.data_length = frame.data_length;
    }
    // Only the first completed frame is decoded. Anything after it in the stream is ignored,
    // whatever that frame's result.
    return r;
  }
  // A stream that never completes a frame gives the default: RX_NOTHING, an empty payload and
  // data_length -1.
  return {};
}

TEST(Crc8Nibble, CheckValues) {
  const std::string digits = "123456789";
  EXPECT_EQ(Crc8Nibble(reinterpret_cast<const uint8_t*>(digits.data()), 9), 0xC6);
  EXPECT_EQ(Crc8Nibble(reinterpret_cast<const uint8_t*>("abc"), 3), 0xDE);
  const Bytes mode = {0x03, 0x02, 0x01};
  EXPECT_EQ(Crc8Nibble(mode.data(), 3), 0x66);
  // The two-byte prefix {03, 02} gives 0x94, which the "three bytes: CRC as command" receiver case
  // uses.
  EXPECT_EQ(Crc8Nibble(mode.data(), 2), 0x94);
  // An empty input returns the starting register value of zero.
  EXPECT_EQ(Crc8Nibble(nullptr, 0), 0x00);
}

TEST(Crc8Nibble, EqualsBitwiseCrcWithGenerator5A) {
  // Reference CRC: XOR each byte into a register that starts at zero, then shift it left eight
  // times, XORing 0x5A whenever the top bit was set. There is no final XOR.
  auto bitwise = [](const Bytes& bytes) {
    uint8_t reg = 0;
    for (uint8_t b : bytes) {
      reg ^= b;
      for (int i = 0; i < 8; ++i) reg = static_cast<uint8_t>(reg & 0x80 ? (reg << 1) ^ 0x5A : reg << 1);
    }
    return reg;
  };
  Bytes bytes;
  // Each of the 300 bytes i*37+11 (mod 256) is appended in turn and the check runs after every
  // append, so every length from 1 to 300 is compared.
  for (int i = 0; i < 300; ++i) {
    bytes.push_back(static_cast<uint8_t>(i * 37 + 11));
    ASSERT_EQ(Crc8Nibble(bytes.data(), static_cast<uint32_t>(bytes.size())), bitwise(bytes)) << i;
  }
}

TEST(EncodeFrame, WorkedFrames) {
  // Each pair is a payload and its frame: 0xF1, the escaped payload, the CRC, then 0xF2. In the
  // fourth case the payload byte 0xF1 goes out as 0xF0 0x01. In the fifth the CRC 0xF2 is itself
  // escaped as 0xF0 0x02.
  const std::vector<std::pair<Bytes, Bytes>> cases = {
      {{0x03, 0x02, 0x01}, {0xF1, 0x03, 0x02, 0x01, 0x66, 0xF2}},
      {{0x03, 0x02, 0x02}, {0xF1, 0x03, 0x02, 0x02, 0x88, 0xF2}},
      {{0x03, 0x02, 0x03}, {0xF1, 0x03, 0x02, 0x03, 0xD2, 0xF2}},
      {{0x03, 0x02, 0xF1}, {0xF1, 0x03, 0x02, 0xF0, 0x01, 0x6C, 0xF2}},
      {{0x03, 0x02, 0x40}, {0xF1, 0x03, 0x02, 0x40, 0xF0, 0x02, 0xF2}},
      {{0x03, 0x02, 0x05}, {0xF1, 0x03, 0x02, 0x05, 0x54, 0xF2}},
      {{0x03, 0x03, 0x01}, {0xF1, 0x03, 0x03, 0x01, 0xB0, 0xF2}},
      {{0x03, 0x03, 0x03}, {0xF1, 0x03, 0x03, 0x03, 0x04, 0xF2}},
      {{0x03, 0x03, 0x06}, {0xF1, 0x03, 0x03, 0x06, 0x6C, 0xF2}},
      {{0x03, 0x02, 0x04, 0x00, 0x00, 0x01, 0x08, 0x00, 0x02, 0x00, 0x00},
       {0xF1, 0x03, 0x02, 0x04, 0x00, 0x00, 0x01, 0x08, 0x00, 0x02, 0x00, 0x00, 0xC4, 0xF2}},
  };
  for (const auto& [payload, frame] : cases) EXPECT_EQ(EncodePayload(payload), frame);
}

TEST(EncodeFrame, EachReservedValueAddsOneByteAndRoundTrips) {
  for (uint8_t reserved = 0xF0; reserved <= 0xF3; ++reserved) {
    // The reserved value appears twice, so the frame must carry exactly two escapes for it.
    const Bytes payload = {0x03, 0x03, 0x04, reserved, 0x10, reserved};
    const Bytes frame = EncodePayload(payload);
    // The expected size is the payload, plus 3 for start, CRC and end, plus 2 for the two escaped
    // bytes, plus 1 more when the CRC itself falls in 0xF0..0xF3.
    EXPECT_EQ(frame.size(), payload.size() + 3 + 2 + (Crc8Nibble(payload.data(), 6) >= 0xF0 &&
                                                       Crc8Nibble(payload.data(), 6) <= 0xF3));
    // The scan skips the start and end bytes. An 0xF0 must be followed by a code from 0 to 3,
    // which is skipped; every other byte must stay below 0xF0.
    for (size_t i = 1; i + 1 < frame.size(); ++i) {
      if (frame[i] == 0xF0) {
        EXPECT_LE(frame[i + 1], 0x03);
        ++i;
      } else {
        EXPECT_LT(frame[i], 0xF0) << "raw reserved byte inside the frame";
      }
    }
    const Received r = Receive(frame);
    EXPECT_EQ(r.result, RX_FRAME);
    EXPECT_EQ(r.payload, payload);
  }
}

TEST(ReceiveFrame, RulesOfTheReceiver) {
  // Builds n bytes of 0x11 between start and end. None of them is reserved, so n is the exact body
  // length the collector sees.
  auto body_of = [](size_t n) {
    Bytes stream(n + 2, 0x11);
    stream.front() = 0xF1;
    stream.back() = 0xF2;
    return stream;
  };
  const Bytes exactly_4096 = body_of(4096);
  const Bytes overflow = body_of(4097);
  // This is the correct CRC of the single byte 0x03. It shows that a correct two-byte body is
  // still rejected as short.
  const uint8_t crc_of_03 = Crc8Nibble(std::vector<uint8_t>{0x03}.data(), 1);

  struct Case {
    const char* what;
    Bytes stream;
    int32_t result;
    Bytes payload;
  };
  // The cases show that the receiver skips anything before a start, including stray end bytes. A
  // new start, even right after an escape, drops what was collected. An escape code outside 0..3
  // is rejected, and an escape just before the end is dropped.
  const std::vector<Case> cases = {
      {"plain frame", {0xF1, 0x03, 0x02, 0x01, 0x66, 0xF2}, RX_FRAME, {0x03, 0x02, 0x01}},
      {"noise and stray ends before start", {0x00, 0xF2, 0xAA, 0xF2, 0xF1, 0x03, 0x02, 0x01, 0x66, 0xF2},
       RX_FRAME, {0x03, 0x02, 0x01}},
      {"second start restarts", {0xF1, 0xAA, 0xBB, 0xF1, 0x03, 0x02, 0x01, 0x66, 0xF2}, RX_FRAME,
       {0x03, 0x02, 0x01}},
      {"three bytes: CRC as command", {0xF1, 0x03, 0x02, 0x94, 0xF2}, RX_FRAME, {0x03, 0x02, 0x94}},
      {"empty body", {0xF1, 0xF2}, RX_BAD_ESCAPE_OR_SHORT, {}},
      {"one byte", {0xF1, 0x03, 0xF2}, RX_BAD_ESCAPE_OR_SHORT, {}},
      {"two bytes, bad CRC", {0xF1, 0x03, 0x00, 0xF2}, RX_BAD_CRC, {}},
      {"two bytes, good CRC", {0xF1, 0x03, crc_of_03, 0xF2}, RX_BAD_ESCAPE_OR_SHORT, {}},
      {"bad CRC", {0xF1, 0x03, 0x02, 0x01, 0x67, 0xF2}, RX_BAD_CRC, {}},
      {"escape code 04", {0xF1, 0x03, 0x02, 0xF0, 0x04, 0x66, 0xF2}, RX_BAD_ESCAPE_OR_SHORT, {}},
      {"escape code F0", {0xF1, 0x03, 0x02, 0xF0, 0xF0, 0x66, 0xF2}, RX_BAD_ESCAPE_OR_SHORT, {}},
      {"escape code F3", {0xF1, 0x03, 0x02, 0xF0, 0xF3, 0x66, 0xF2}, RX_BAD_ESCAPE_OR_SHORT, {}},
      {"escape code FF", {0xF1, 0x03, 0x02, 0xF0, 0xFF, 0x66, 0xF2}, RX_BAD_ESCAPE_OR_SHORT, {}},
      {"escape before end is dropped", {0xF1, 0x03, 0x02, 0x01, 0x66, 0xF0, 0xF2}, RX_FRAME,
       {0x03, 0x02, 0x01}},
      {"escape then start restarts", {0xF1, 0x55, 0xF0, 0xF1, 0x03, 0x02, 0x01, 0x66, 0xF2}, RX_FRAME,
       {0x03, 0x02, 0x01}},
      {"body of exactly 4096 bytes is collected", exactly_4096, RX_BAD_CRC, {}},
      {"4097th byte overflows", overflow, RX_OVERFLOW, {}},
  };
  // SCOPED_TRACE adds the case name to every failure inside this iteration.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Received r = Receive(c.stream);
    EXPECT_EQ(r.result, c.result);
    if (c.result == RX_FRAME) {
      EXPECT_EQ(r.payload, c.payload);
      // data_length is the payload length minus the three header bytes, target, group and command.
      EXPECT_EQ(r.data_length, static_cast<int32_t>(c.payload.size()) - 3);
    }
  }
}

TEST(ReceiveFrame, LargestPayloadRoundTrips) {
  Bytes payload = {0x03, 0x02, 0x04};
  // Values i % 0xF0 stay below 0xF0, so the data needs no escapes. With the CRC added, the body is
  // 4095 + 1 = 4096 bytes, the largest the collector takes.
  for (uint32_t i = 0; payload.size() < 4095; ++i) payload.push_back(static_cast<uint8_t>(i % 0xF0));
  // Keep the CRC out of the reserved range, so the escaped body stays at 4096 bytes.
  while (Crc8Nibble(payload.data(), 4095) >= 0xF0) ++payload.back();
  const Received r = Receive(EncodePayload(payload));
  ASSERT_EQ(r.result, RX_FRAME);
  // 4095 payload bytes minus 3 header bytes gives 4092.
  EXPECT_EQ(r.data_length, 4092);
  EXPECT_EQ(r.payload, payload);
}

}  // namespace
}  // namespace kelvor
