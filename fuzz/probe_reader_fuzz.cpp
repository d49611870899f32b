// The identification probes' raw reader, as a connection runs it: the first
// probe, and the second only when the first fails. The library is connected
// once; then the port answers both probes with the fuzzer's bytes, played only
// to this thread (the receiver thread sees an idle line), and then reads are
// empty, so each probe window runs out after a few pauses of a clock that
// never sleeps.
//
// The outcome must be what the probe rules give for that stream: hunt for
// FRAME_START, keep raw bytes up to FRAME_END within 32 (first probe) or 128
// (second) bytes, judge the first complete reply by its header and code
// positions, and go on to the second probe only when the first fails.
#include <cstring>
#include <memory>
#include <thread>

#include "Kelvor_MCU_Update.h"
#include "fuzz_support.h"
#include "protocol.h"
#include "serial_link.h"

namespace kelvor::fuzz {
namespace {

std::thread::id g_reader;  // the only thread that sees the bytes
ByteStream g_stream;
uint32_t g_writes = 0;

class FuzzPort final : public AcceptingPort {
 public:
  bool WaitingInput(uint32_t& count) override {
    count = Mine() ? static_cast<uint32_t>(g_stream.left()) : 0;
    return true;
  }
  void WaitForInput(uint32_t max_ms) override {
    if (!Mine()) std::this_thread::sleep_for(std::chrono::milliseconds(max_ms));
  }
  platform::ReadStatus ReadByte(uint8_t& byte) override {
    if (!Mine() || g_stream.left() == 0) return platform::ReadStatus::Empty;
    byte = g_stream.bytes[g_stream.next++];
    return platform::ReadStatus::Byte;
  }
  bool Write(const uint8_t*, uint32_t) override {
    FUZZ_CHECK(Mine());
    ++g_writes;
    return true;
  }

 private:
  static bool Mine() { return std::this_thread::get_id() == g_reader; }
};

// A probe window of 1000 ms passes after a few dozen empty reads.
InstantClock g_clock(40);

// What one probe makes of the stream from `next` on.
bool ProbeAccepts(const std::vector<uint8_t>& s, size_t& next, uint8_t command, size_t capacity,
                  size_t code_at, const char* code, size_t code_length) {
  uint8_t reply[128];
  bool collecting = false;
  size_t stored = 0;
  while (next < s.size()) {
    const uint8_t b = s[next++];
    if (collecting && stored == capacity) collecting = false;  // too long: hunt again, from this byte
    if (!collecting) {
      if (b == FRAME_START) {
        collecting = true;
        stored = 0;
        std::memset(reply, 0, sizeof reply);
      }
      continue;
    }
    reply[stored++] = b;
    if (b == FRAME_END) {
      return reply[0] == TARGET_MCU && reply[1] == GROUP_INFO && reply[2] == command &&
             std::memcmp(reply + code_at, code, code_length) == 0;
    }
  }
  return false;  // the line went quiet and the window passed
}

struct Expected {
  int32_t result;
  uint32_t requests;  // the second probe runs only when the first fails
};

Expected ExpectedConnect(const std::vector<uint8_t>& s) {
  size_t next = 0;
  if (ProbeAccepts(s, next, INFO_GET_ID, 32, 3, FAMILY_CODE, FAMILY_CODE_LENGTH)) return {1, 1};
  if (ProbeAccepts(s, next, INFO_GET_DEVICE_INFO, 128, 19, BOARD_CODE, BOARD_CODE_LENGTH)) return {1, 2};
  return {-11, 2};
}

void Connect() {
  g_reader = std::this_thread::get_id();
  ConnectThrough<FuzzPort>(g_clock, g_stream);
}

}  // namespace
}  // namespace kelvor::fuzz

using namespace kelvor;
using namespace kelvor::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool connected = (Connect(), true);
  (void)connected;
  g_stream.bytes.assign(data, data + size);
  g_stream.next = 0;
  g_writes = 0;
  const Expected expected = ExpectedConnect(g_stream.bytes);
  const int32_t result =
      DefaultLink().ProbeGetId() == PROBE_ANSWERED || DefaultLink().ProbeGetDeviceInfo() == PROBE_ANSWERED ? 1 : -11;
  FUZZ_CHECK(result == expected.result);
  FUZZ_CHECK(g_writes == expected.requests);
  FUZZ_CHECK(DefaultLink().Port() != nullptr && DefaultLink().Running());
  return 0;
}
