// The two reply dispatchers, MCU_DispatchInfoReply and MCU_DispatchBootReply,
// with any command, length and data, judged through the exchange that waits
// for the reply: the library is connected, and when one of its operations
// writes its request, the port hands the fuzzer's reply to a dispatcher at
// once, as the receiver thread would.
//
// Input: byte 0 picks the operation, byte 1 the reply's group (bit 0) and
// whether its command is wider than a byte (bit 1), then the command (1 or 4
// bytes, little-endian), then the reply's data (at most 4092 bytes).
#include <algorithm>
#include <cstring>
#include <memory>

#include "Kelvor_MCU_Update.h"
#include "command_exchange.h"
#include "frame_codec.h"
#include "fuzz_support.h"
#include "protocol.h"
#include "serial_link.h"

namespace kelvor::fuzz {
namespace {

struct Reply {
  uint8_t group = 0;
  uint32_t command = 0;
  const uint8_t* data = nullptr;
  uint32_t length = 0;
};

struct Line {
  ByteStream identification;  // read by the probe while connecting
  Reply reply;
  uint8_t request_group = 0, request_command = 0;
  uint32_t requests = 0;
};
Line g_line;

class FuzzPort final : public AcceptingPort {
 public:
  // The receiver thread idles: every reply arrives through Write below.
  bool WaitingInput(uint32_t& count) override {
    count = 0;
    return true;
  }
  void WaitForInput(uint32_t max_ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(max_ms)); }
  platform::ReadStatus ReadByte(uint8_t& byte) override {
    ByteStream& s = g_line.identification;
    if (s.left() == 0) return platform::ReadStatus::Empty;
    byte = s.bytes[s.next++];
    return platform::ReadStatus::Byte;
  }
  bool Write(const uint8_t* frame, uint32_t length) override {
    // The request must be a sound frame; then its reply is dispatched.
    FUZZ_CHECK(length >= 2 && frame[0] == FRAME_START && frame[length - 1] == FRAME_END);
    uint8_t payload[FRAME_BODY_MAX];
    DecodedFrame decoded;
    FUZZ_CHECK(MCU_DecodeBody(frame + 1, length - 2, payload, decoded) == RX_FRAME);
    FUZZ_CHECK(decoded.target == TARGET_MCU);
    g_line.request_group = decoded.group;
    g_line.request_command = decoded.command;
    ++g_line.requests;
    if (!DefaultLink().Running()) return true;  // still identifying
    const Reply& r = g_line.reply;
    if (r.group == GROUP_INFO) {
      DefaultExchange().DispatchInfoReply(r.command, r.data, r.length);
    } else {
      DefaultExchange().DispatchBootReply(r.command, r.data, r.length);
    }
    return true;
  }
};

InstantClock g_clock(1);

// A heap copy of exactly `n` bytes, so that reading or writing beyond is caught.
struct Exact {
  explicit Exact(size_t n, uint8_t fill) : size(n), bytes(new uint8_t[n ? n : 1]) { std::memset(bytes.get(), fill, n); }
  size_t size;
  std::unique_ptr<uint8_t[]> bytes;
  char* text() { return reinterpret_cast<char*>(bytes.get()); }
};

constexpr uint8_t kFill = 0xC5;

// The data byte at `i`, or zero beyond the reply.
uint8_t At(const Reply& r, uint32_t i) { return i < r.length ? r.data[i] : 0; }

// A text field: `count` bytes from `offset`, then zeros up to `stored`, then a NUL.
void CheckText(const Reply& r, const Exact& out, uint32_t offset, uint32_t count, uint32_t stored) {
  FUZZ_CHECK(out.size == stored + 1);
  for (uint32_t i = 0; i < stored; ++i) FUZZ_CHECK(out.bytes[i] == (i < count ? At(r, offset + i) : 0));
  FUZZ_CHECK(out.bytes[stored] == 0);
}

uint32_t Le32(const Reply& r, uint32_t offset) {
  return uint32_t{At(r, offset)} | uint32_t{At(r, offset + 1)} << 8 | uint32_t{At(r, offset + 2)} << 16 |
         uint32_t{At(r, offset + 3)} << 24;
}

}  // namespace
}  // namespace kelvor::fuzz

using namespace kelvor;
using namespace kelvor::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool connected = (ConnectThrough<FuzzPort>(g_clock, g_line.identification), true);
  (void)connected;
  if (size < 3) return 0;
  const uint8_t operation = data[0] % 11;
  const bool wide = data[1] & 2;
  Reply& r = g_line.reply;
  r.group = data[1] & 1 ? GROUP_BOOT : GROUP_INFO;
  size_t at = 2;
  if (wide) {
    if (size < 6) return 0;
    r.command = uint32_t{data[2]} | uint32_t{data[3]} << 8 | uint32_t{data[4]} << 16 | uint32_t{data[5]} << 24;
    at = 6;
  } else {
    r.command = data[2];
  }
  r.length = static_cast<uint32_t>(std::min<size_t>(size - at, FRAME_DATA_MAX));
  Exact reply_data(r.length, 0);
  std::memcpy(reply_data.bytes.get(), data + at, r.length);
  r.data = reply_data.bytes.get();
  g_line.requests = 0;

  // The reply belongs to the exchange when group and command match its request.
  auto matches = [&](uint8_t group, uint8_t command) { return r.group == group && r.command == command; };
  auto info_result = [&](uint8_t command, bool accepted) { return matches(GROUP_INFO, command) ? (accepted ? 1 : 0) : CMD_NO_REPLY; };
  auto boot_result = [&](uint8_t command) {
    return matches(GROUP_BOOT, command) ? (r.length == 1 ? int32_t{r.data[0]} : 0) : CMD_NO_REPLY;
  };

  switch (operation) {
    case 0: {
      int32_t mode = -7;
      const int32_t result = DefaultExchange().GetMode(&mode);
      FUZZ_CHECK(result == info_result(INFO_GET_MODE, r.length == 1));
      FUZZ_CHECK(mode == (result == 1 ? int32_t{r.data[0]} : -7));
      break;
    }
    case 1: {
      Exact a(9, kFill), b(9, kFill), c(17, kFill), d(17, kFill), e(17, kFill);
      uint8_t byte_e = kFill;
      uint32_t v1 = 7, v2 = 7, v3 = 7, v4 = 7;
      const int32_t result = DefaultExchange().GetDeviceInfo(a.text(), b.text(), c.text(), d.text(), e.text(), &byte_e, &v1,
                                                   &v2, &v3, &v4);
      FUZZ_CHECK(result == info_result(INFO_GET_DEVICE_INFO, r.length >= 1));
      if (result != 1) {
        FUZZ_CHECK(a.bytes[0] == kFill && byte_e == kFill && v1 == 7 && v4 == 7);
        break;
      }
      CheckText(r, a, 0, 8, 8);
      CheckText(r, b, 8, 8, 8);
      CheckText(r, c, 16, 16, 16);
      CheckText(r, d, 32, 16, 16);
      CheckText(r, e, 48, 15, 16);
      const bool tail = r.length > 64;
      FUZZ_CHECK(byte_e == (tail ? At(r, 63) : 0));
      FUZZ_CHECK(v1 == (tail ? Le32(r, 64) : 0) && v2 == (tail ? Le32(r, 68) : 0));
      FUZZ_CHECK(v3 == (tail ? Le32(r, 72) : 0) && v4 == (tail ? Le32(r, 76) : 0));
      break;
    }
    case 2: {
      Exact text(17, kFill);
      const int32_t result = DefaultExchange().GetId(text.text());
      FUZZ_CHECK(result == info_result(INFO_GET_ID, r.length >= 1));
      if (result == 1) {
        CheckText(r, text, 0, 16, 16);
      } else {
        FUZZ_CHECK(text.bytes[0] == kFill);
      }
      break;
    }
    case 3: {
      Exact flash(FLASH_DATA_MAX, kFill);
      const int32_t result = DefaultExchange().ReadFlash(APP_FLASH_ADDRESS, flash.bytes.get());
      FUZZ_CHECK(result == info_result(INFO_READ_FLASH, r.length >= 4));
      // The bytes after the first four, at most 2048; the rest stays as it was.
      const uint32_t delivered = result == 1 ? std::min<uint32_t>(r.length - 4, FLASH_DATA_MAX) : 0;
      static const Exact fill(FLASH_DATA_MAX, kFill);
      FUZZ_CHECK(delivered == 0 || std::memcmp(flash.bytes.get(), r.data + 4, delivered) == 0);
      FUZZ_CHECK(std::memcmp(flash.bytes.get() + delivered, fill.bytes.get(), FLASH_DATA_MAX - delivered) == 0);
      break;
    }
    case 4: {
      uint8_t status = kFill;
      const int32_t result = DefaultExchange().GetStatus(&status);
      FUZZ_CHECK(result == info_result(INFO_GET_STATUS, r.length == 1));
      FUZZ_CHECK(status == (result == 1 ? r.data[0] : kFill));
      break;
    }
    case 5: FUZZ_CHECK(DefaultExchange().BootEnter() == boot_result(BOOT_ENTER)); break;
    case 6: FUZZ_CHECK(DefaultExchange().BootUnlock(EnvironmentKeys()) == boot_result(BOOT_UNLOCK)); break;
    case 7: FUZZ_CHECK(DefaultExchange().BootErase() == boot_result(BOOT_ERASE)); break;
    case 8: {
      const uint8_t block[16] = {0xF0, 0xF1, 0xF2, 0xF3};
      FUZZ_CHECK(DefaultExchange().BootWrite(APP_FLASH_ADDRESS, block, sizeof block) == boot_result(BOOT_WRITE));
      break;
    }
    case 9: FUZZ_CHECK(DefaultExchange().BootFinish(EnvironmentKeys()) == boot_result(BOOT_FINISH)); break;
    case 10: FUZZ_CHECK(DefaultExchange().BootReboot() == boot_result(BOOT_REBOOT)); break;
  }
  // Exactly one request went out, for the operation's own group.
  FUZZ_CHECK(g_line.requests == 1);
  FUZZ_CHECK(g_line.request_group == (operation < 5 ? GROUP_INFO : GROUP_BOOT));
  return 0;
}
