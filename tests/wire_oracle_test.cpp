// The wire against frames written out by hand, not made by the library's
// encoder: an escape fault that the encoder and the decoder share (both are
// one codec, which the virtual device uses too) round-trips everywhere else.
//
// The frames were worked out apart from the code, with a bitwise CRC-8
// (generator 0x5A, MSB first, register starting at 0):
//
//   def crc(bs):
//       r = 0
//       for b in bs:
//           r ^= b
//           for _ in range(8):
//               r = ((r << 1) ^ 0x5A) & 0xFF if r & 0x80 else (r << 1) & 0xFF
//       return r
//
// and the payloads whose CRC is reserved were found by trying the last data
// byte (or the read's byte count) from 0 up until crc() gave 0xF0. Every CRC
// of this generator is even (0x5A is even and the register only shifts left),
// so 0xF0 and 0xF2 are the only reserved values a CRC can take: 0xF1 and 0xF3
// never travel in the CRC position.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "frame_codec.h"
#include "protocol.h"
#include "virtual_device.h"

namespace kelvor {
namespace {

using Bytes = std::vector<uint8_t>;

struct OracleFrame {
  const char* what;
  Bytes payload;  // target, group, command, data; without the CRC
  Bytes wire;     // the whole frame, by hand
};

const std::vector<OracleFrame> kFrames = {
    // CRC of 03 02 05 1D is 0xF0.
    {"F0 in the CRC", {0x03, 0x02, 0x05, 0x1D}, {0xF1, 0x03, 0x02, 0x05, 0x1D, 0xF0, 0x00, 0xF2}},
    // CRC 0x40.
    {"F3 in the data", {0x03, 0x03, 0x04, 0xF3}, {0xF1, 0x03, 0x03, 0x04, 0xF0, 0x03, 0x40, 0xF2}},
    // CRC 0xAE.
    {"F0 in the data", {0x03, 0x03, 0x04, 0xF0}, {0xF1, 0x03, 0x03, 0x04, 0xF0, 0x00, 0xAE, 0xF2}},
    // CRC 0xF0.
    {"F0 and F3 in the data, F0 in the CRC",
     {0x03, 0x02, 0x05, 0xF0, 0xF3, 0x4D},
     {0xF1, 0x03, 0x02, 0x05, 0xF0, 0x00, 0xF0, 0x03, 0x4D, 0xF0, 0x00, 0xF2}},
};

TEST(WireOracle, EncoderWritesTheHandFrames) {
  for (const auto& f : kFrames) {
    Bytes payload = f.payload;
    const auto n = static_cast<uint32_t>(payload.size());
    payload.push_back(0);
    Bytes frame(EncodedFrameMax(n));
    frame.resize(MCU_EncodeFrame(payload.data(), n, frame.data()));
    EXPECT_EQ(frame, f.wire) << f.what;
  }
}

// Through the collector and the decoder, as the receiver takes a frame.
TEST(WireOracle, DecoderReadsTheHandFrames) {
  for (const auto& f : kFrames) {
    FrameCollector collector;
    FrameCollector::Step step = FrameCollector::Step::Discarded;
    for (uint8_t b : f.wire) step = collector.Push(b);
    ASSERT_EQ(step, FrameCollector::Step::Complete) << f.what;
    uint8_t payload[FRAME_BODY_MAX];
    DecodedFrame frame;
    ASSERT_EQ(MCU_DecodeBody(collector.body(), collector.body_length(), payload, frame), RX_FRAME) << f.what;
    Bytes decoded = {frame.target, frame.group, frame.command};
    decoded.insert(decoded.end(), frame.data, frame.data + frame.data_length);
    EXPECT_EQ(decoded, f.payload) << f.what;
  }
}

// Escape codes past 3, and a CRC that travelled unescaped, are refused.
TEST(WireOracle, DecoderRefusesWrongEscapes) {
  struct Case {
    const char* what;
    Bytes body;  // between start and end
    int32_t result;
  };
  const std::vector<Case> cases = {
      {"escape code 4", {0x03, 0x03, 0x04, 0xF0, 0x04, 0x40}, RX_BAD_ESCAPE_OR_SHORT},
      {"escape code 0x10", {0x03, 0x03, 0x04, 0xF0, 0x10, 0x40}, RX_BAD_ESCAPE_OR_SHORT},
      // 03 03 04 F3 with its CRC 0x40, F3 sent as F0 00 (an 0xF0): the CRC no longer fits.
      {"F3 sent as F0's code", {0x03, 0x03, 0x04, 0xF0, 0x00, 0x40}, RX_BAD_CRC},
  };
  for (const auto& c : cases) {
    uint8_t payload[FRAME_BODY_MAX];
    DecodedFrame frame;
    EXPECT_EQ(MCU_DecodeBody(c.body.data(), static_cast<uint32_t>(c.body.size()), payload, frame), c.result)
        << c.what;
  }
}

// The virtual device reads a hand-written request with F0 and F3 in its data
// and F0 in its CRC, and answers with the hand-written reply: eight flash
// bytes from 0x0800F3F0 that hold F3 and F0, again with F0 in the CRC.
TEST(WireOracle, VirtualDeviceTakesAndSendsTheHandFrames) {
  sim::VirtualDevice device;
  device.LoadFlash(0x0800F3F0, {0xF3, 0xF0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x23});
  // INFO_READ_FLASH, address 0x0800F3F0, count 8; CRC 0xF0.
  const Bytes request = {0xF1, 0x03, 0x02, 0x04, 0xF0, 0x00, 0xF0, 0x03, 0x00, 0x08,
                         0x08, 0x00, 0x00, 0x00, 0xF0, 0x00, 0xF2};
  const auto now = sim::SimClock::now();
  device.Receive(request.data(), request.size(), now);
  EXPECT_EQ(device.bad_frames(), 0u);
  const auto requests = device.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].data, (Bytes{0xF0, 0xF3, 0x00, 0x08, 0x08, 0x00, 0x00, 0x00}));
  // The address, then the bytes; CRC 0xF0.
  const Bytes reply = {0xF1, 0x03, 0x02, 0x04, 0xF0, 0x00, 0xF0, 0x03, 0x00, 0x08, 0xF0, 0x03,
                       0xF0, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x23, 0xF0, 0x00, 0xF2};
  EXPECT_EQ(device.TakeDue(now + std::chrono::seconds(1)), reply);
}

}  // namespace
}  // namespace kelvor
