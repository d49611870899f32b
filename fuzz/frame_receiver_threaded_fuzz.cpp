// The receiver thread itself: connected, the port plays the fuzzer's bytes to
// the library's own receiver thread, which decodes them and hands every reply
// addressed to this host to the reply sink. This thread waits until the
// receiver has gone through all of them and asks for more, then compares what
// the sink got with what the frame codec makes of the same bytes.
//
// Slower than frame_receiver (a hand-over between two threads per input), so
// it checks the thread, the hand-over and the sink, and leaves depth to it.
//
// Input: byte 0 chooses where empty and failed reads fall between the bytes;
// the rest is the line.
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "Kelvor_MCU_Update.h"
#include "frame_codec.h"
#include "fuzz_support.h"
#include "protocol.h"
#include "serial_link.h"

namespace kelvor::fuzz {
namespace {

// Every input ends on this: FRAME_START then FRAME_END closes whatever is under way.
constexpr uint8_t kEnd[] = {FRAME_START, FRAME_END};

struct Reply {
  uint8_t group;
  uint8_t command;
  std::vector<uint8_t> data;
  bool operator==(const Reply&) const = default;
};

struct Line {
  std::mutex mutex;
  std::condition_variable changed;
  ByteStream stream;
  uint8_t gaps = 0;  // bit 0: empty reads, bit 1: failed reads; bits 2-7 place them
  uint32_t reads = 0;
  bool idle = true;  // the receiver asked for input and none was left
  std::vector<Reply> replies;  // what the sink got since the last play
};
Line g_line;

class FuzzPort final : public AcceptingPort {
 public:
  bool WaitingInput(uint32_t& count) override {
    std::lock_guard<std::mutex> lock(g_line.mutex);
    count = static_cast<uint32_t>(g_line.stream.left());
    if (count == 0 && !g_line.idle) {
      g_line.idle = true;
      g_line.changed.notify_all();
    }
    return true;
  }
  void WaitForInput(uint32_t max_ms) override {
    std::unique_lock<std::mutex> lock(g_line.mutex);
    g_line.changed.wait_for(lock, std::chrono::milliseconds(max_ms), [] { return g_line.stream.left() > 0; });
  }
  platform::ReadStatus ReadByte(uint8_t& byte) override {
    std::lock_guard<std::mutex> lock(g_line.mutex);
    ByteStream& s = g_line.stream;
    if (s.left() == 0) {
      // While connecting the probe may read on; afterwards every call ends
      // within the line, so a read past its end is a fault.
      FUZZ_CHECK(!DefaultLink().Running());
      return platform::ReadStatus::Empty;
    }
    const uint32_t n = g_line.reads++;
    if (const auto gap = GapBefore(n, g_line.gaps)) return *gap;
    byte = s.bytes[s.next++];
    return platform::ReadStatus::Byte;
  }
  bool Write(const uint8_t*, uint32_t) override { return true; }
};

InstantClock g_clock(1);

// On the receiver thread.
void OnReply(void*, uint8_t group, uint8_t command, const uint8_t* data, uint32_t length) {
  FUZZ_CHECK(length <= FRAME_DATA_MAX);
  std::lock_guard<std::mutex> lock(g_line.mutex);
  g_line.replies.push_back({group, command, std::vector<uint8_t>(data, data + length)});
}

// What the receiver must deliver: each call collects from a fresh start, and
// only decoded frames for this host reach the sink.
std::vector<Reply> ExpectedReplies(const std::vector<uint8_t>& line) {
  static FrameCollector collector;
  static uint8_t payload[FRAME_BODY_MAX];
  collector.Reset();
  std::vector<Reply> replies;
  for (const uint8_t byte : line) {
    const FrameCollector::Step step = collector.Push(byte);
    if (step == FrameCollector::Step::Overflow) {
      collector.Reset();
    } else if (step == FrameCollector::Step::Complete) {
      DecodedFrame frame;
      if (MCU_DecodeBody(collector.body(), collector.body_length(), payload, frame) == RX_FRAME &&
          frame.target == TARGET_MCU) {
        replies.push_back({frame.group, frame.command,
                           std::vector<uint8_t>(frame.data, frame.data + frame.data_length)});
      }
      collector.Reset();
    }
  }
  return replies;
}

void Connect() {
  ConnectThrough<FuzzPort>(g_clock, g_line.stream);
  DefaultLink().SetReplySink(OnReply, nullptr);
}

}  // namespace
}  // namespace kelvor::fuzz

using namespace kelvor;
using namespace kelvor::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool connected = (Connect(), true);
  (void)connected;
  if (size == 0) return 0;
  std::vector<uint8_t> line(data + 1, data + size);
  line.insert(line.end(), std::begin(kEnd), std::end(kEnd));
  const std::vector<Reply> expected = ExpectedReplies(line);
  std::unique_lock<std::mutex> lock(g_line.mutex);
  g_line.stream = ByteStream{line};
  g_line.gaps = data[0];
  g_line.reads = 0;
  g_line.replies.clear();
  g_line.idle = false;
  g_line.changed.notify_all();
  g_line.changed.wait(lock, [] { return g_line.idle; });
  FUZZ_CHECK(g_line.replies == expected);
  return 0;
}
