// The identification probes' raw reader, through MCU_Update_Connect: the port
// answers both probes with the fuzzer's bytes, and then reads are empty, so
// each probe window runs out after a few (instant) pauses.
//
// The outcome must be what the probe rules give for that stream: hunt for
// FRAME_START, keep raw bytes up to FRAME_END within 32 (first probe) or 128
// (second) bytes, judge the first complete reply by its header and code
// positions, and go on to the second probe only when the first fails.
#include <cstring>
#include <memory>
#include <mutex>

#include "Kelvor_MCU_Update.h"
#include "fuzz_support.h"
#include "protocol.h"
#include "serial_link.h"

namespace kelvor::fuzz {
namespace {

std::mutex g_mutex;  // the receiver thread may read the rest after a connection
ByteStream g_stream;
uint32_t g_writes = 0;

class FuzzPort final : public AcceptingPort {
 public:
  bool WaitingInput(uint32_t& count) override {
    std::lock_guard<std::mutex> lock(g_mutex);
    count = static_cast<uint32_t>(g_stream.left());
    return true;
  }
  void WaitForInput(uint32_t) override { std::this_thread::yield(); }
  platform::ReadStatus ReadByte(uint8_t& byte) override {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_stream.left() == 0) return platform::ReadStatus::Empty;
    byte = g_stream.bytes[g_stream.next++];
    return platform::ReadStatus::Byte;
  }
  bool Write(const uint8_t*, uint32_t) override {
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_writes;
    return true;
  }
};

// A probe window of 1000 ms passes after a few dozen empty reads.
SteppingClock g_clock(40);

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

}  // namespace
}  // namespace kelvor::fuzz

using namespace kelvor;
using namespace kelvor::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool installed = (UsePorts<FuzzPort>(g_clock), true);
  (void)installed;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_stream.bytes.assign(data, data + size);
    g_stream.next = 0;
    g_writes = 0;
  }
  const Expected expected = ExpectedConnect(g_stream.bytes);
  const int32_t result = MCU_Update_Connect();
  FUZZ_CHECK(result == expected.result);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    FUZZ_CHECK(g_writes == expected.requests);
  }
  if (result == 1) FUZZ_CHECK(LinkPort() != nullptr);
  MCU_Update_Disconnect();
  FUZZ_CHECK(LinkPort() == nullptr && !LinkRunFlag());
  return 0;
}
