// The frame receiver, MCU_ReceiveFrame, called on this thread: connected, the
// run flag set by the real receiver thread, reading a port one byte at a time.
//
// The port shows the receiver thread an idle line and plays the fuzzer's bytes
// only to this thread, and the clock never sleeps: the function under test is
// the real one with its real loop, reads, run-flag tests and copy-out, at the
// speed of the decoding alone. frame_receiver_threaded drives the same bytes
// through the receiver thread itself.
//
// Input: byte 0 chooses where empty and failed reads fall between the bytes;
// the rest is the line. The same rest, taken as a payload, is then encoded and
// must come back whole (or overflow, when its escaped body is too long).
#include <cstring>
#include <memory>

#include "Kelvor_MCU_Update.h"
#include "frame_codec.h"
#include "fuzz_support.h"
#include "protocol.h"
#include "serial_link.h"

namespace kelvor::fuzz {
namespace {

// Every call ends on this: FRAME_START then FRAME_END closes whatever is under way.
constexpr uint8_t kEnd[] = {FRAME_START, FRAME_END};

struct Line {
  std::thread::id reader;  // the only thread that sees the bytes
  ByteStream stream;
  uint8_t gaps = 0;       // bit 0: empty reads, bit 1: failed reads; bits 2-7 place them
  uint32_t reads = 0;
  bool overrun = false;   // a read after the final FRAME_END
};
Line g_line;

class FuzzPort final : public AcceptingPort {
 public:
  bool WaitingInput(uint32_t& count) override {
    count = Mine() ? static_cast<uint32_t>(g_line.stream.left()) : 0;
    return true;
  }
  void WaitForInput(uint32_t max_ms) override {
    if (!Mine()) std::this_thread::sleep_for(std::chrono::milliseconds(max_ms));
  }
  platform::ReadStatus ReadByte(uint8_t& byte) override {
    if (!Mine()) return platform::ReadStatus::Empty;
    ByteStream& s = g_line.stream;
    if (s.left() == 0) {
      g_line.overrun = true;
      return platform::ReadStatus::Failed;
    }
    const uint32_t n = g_line.reads++;
    if (const auto gap = GapBefore(n, g_line.gaps)) return *gap;
    byte = s.bytes[s.next++];
    return platform::ReadStatus::Byte;
  }
  bool Write(const uint8_t*, uint32_t) override { return true; }

 private:
  static bool Mine() { return std::this_thread::get_id() == g_line.reader; }
};

InstantClock g_clock(1);

void Play(const uint8_t* bytes, size_t size) {
  g_line.stream.bytes.assign(bytes, bytes + size);
  g_line.stream.bytes.insert(g_line.stream.bytes.end(), std::begin(kEnd), std::end(kEnd));
  g_line.stream.next = 0;
  g_line.reads = 0;
}

struct Received {
  int32_t result;
  uint8_t target;
  uint8_t group;
  uint8_t command;
  int32_t data_length;
};

constexpr uint8_t kFill = 0xA7;

// One buffer of exactly FRAME_DATA_MAX bytes for every call, so that any write
// beyond is caught. Only what the last call delivered is filled again, and the
// whole buffer is compared with the fill at once.
struct Output {
  Output() : data(new uint8_t[FRAME_DATA_MAX]), fill(new uint8_t[FRAME_DATA_MAX]) {
    std::memset(data.get(), kFill, FRAME_DATA_MAX);
    std::memset(fill.get(), kFill, FRAME_DATA_MAX);
  }
  std::unique_ptr<uint8_t[]> data;
  std::unique_ptr<uint8_t[]> fill;
  uint32_t delivered = 0;  // bytes at the start that no longer hold the fill
};
Output g_out;

Received ReceiveOne() {
  std::memset(g_out.data.get(), kFill, g_out.delivered);
  g_out.delivered = 0;
  Received r{.result = 0, .target = kFill, .group = kFill, .command = kFill, .data_length = -12345};
  r.result = DefaultLink().ReceiveFrame(r.target, r.group, r.command, g_out.data.get(), r.data_length);
  FUZZ_CHECK(!g_line.overrun);
  // Connected, bytes waiting and the run flag set: never "nothing" or "closed".
  FUZZ_CHECK(r.result == RX_FRAME || r.result == RX_BAD_ESCAPE_OR_SHORT || r.result == RX_BAD_CRC ||
             r.result == RX_OVERFLOW);
  if (r.result == RX_FRAME) {
    FUZZ_CHECK(r.data_length >= 0 && r.data_length <= static_cast<int32_t>(FRAME_DATA_MAX));
    g_out.delivered = static_cast<uint32_t>(r.data_length);
  } else {
    FUZZ_CHECK(r.target == kFill && r.group == kFill && r.command == kFill && r.data_length == -12345);
  }
  const uint32_t rest = FRAME_DATA_MAX - g_out.delivered;
  FUZZ_CHECK(std::memcmp(g_out.data.get() + g_out.delivered, g_out.fill.get(), rest) == 0);
  return r;
}

void DrainLine() {
  while (g_line.stream.left() > 0) ReceiveOne();
}

void Connect() {
  // The identification answer is read on this thread, like every byte after it.
  g_line.reader = std::this_thread::get_id();
  ConnectThrough<FuzzPort>(g_clock, g_line.stream);
}

}  // namespace
}  // namespace kelvor::fuzz

using namespace kelvor;
using namespace kelvor::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool connected = (Connect(), true);
  (void)connected;
  if (size == 0) return 0;
  g_line.gaps = data[0];
  const uint8_t* line = data + 1;
  const size_t n = size - 1;

  // Whatever the line holds: every call ends within it, with a result of the set.
  Play(line, n);
  DrainLine();

  // Encode-then-receive gives the payload back, unless its escaped body
  // exceeds what the receiver collects.
  if (n > FRAME_BODY_MAX) return 0;
  std::vector<uint8_t> payload(line, line + n);
  payload.push_back(0);  // room for the CRC
  std::vector<uint8_t> frame(EncodedFrameMax(static_cast<uint32_t>(n)));
  const uint32_t frame_length = MCU_EncodeFrame(payload.data(), static_cast<uint32_t>(n), frame.data());
  FUZZ_CHECK(frame_length <= frame.size());
  FUZZ_CHECK(frame[0] == FRAME_START && frame[frame_length - 1] == FRAME_END);
  Play(frame.data(), frame_length);
  const Received r = ReceiveOne();
  const uint32_t body = frame_length - 2;
  if (body > FRAME_BODY_MAX) {
    FUZZ_CHECK(r.result == RX_OVERFLOW);
  } else if (n < 2) {
    FUZZ_CHECK(r.result == RX_BAD_ESCAPE_OR_SHORT);  // one or two payload bytes with the CRC
  } else {
    FUZZ_CHECK(r.result == RX_FRAME);
    FUZZ_CHECK(r.target == payload[0] && r.group == payload[1]);
    // With exactly two bytes before it, the CRC itself is handed out as the command.
    FUZZ_CHECK(r.command == payload[2]);
    FUZZ_CHECK(r.data_length == static_cast<int32_t>(n > 3 ? n - 3 : 0));
    FUZZ_CHECK(std::memcmp(g_out.data.get(), payload.data() + 3, static_cast<size_t>(r.data_length)) == 0);
  }
  DrainLine();
  return 0;
}
