// The wire trace's formatter with any frame. No key ever shows: for the two
// frames that carry one (BOOT_UNLOCK, BOOT_FINISH) the line must not depend on
// the data at all (it equals the line of the same frame with the data zeroed,
// but for the redacted count), and no line, of any frame, holds the unlock
// word or the finish seal in any form (raw, hex with or without separators, in
// either case, or escaped as on the wire) unless it is not one of those two
// and its own bytes hold the key. Every other frame must format
// without fault, its hex cut at the bound.
//
// Input: byte 0 bit 0 the direction, bits 1-2 the frame (0 unlock, 1 finish,
// else group and command from bytes 1 and 2), bit 3 the wire as the receiver
// sees it (the body alone), bit 4 a target other than this host's (byte 2),
// bit 5 the frame's key placed into the data at byte 1; then the data.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frame_codec.h"
#include "fuzz_support.h"
#include "protocol.h"
#include "wire_trace.h"

namespace {

using namespace kelvor;

struct Frame {
  TraceDirection direction;
  uint8_t target;
  uint8_t group;
  uint8_t command;
  bool body_only;
};

std::vector<uint8_t> Wire(const Frame& f, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> payload = {f.target, f.group, f.command};
  payload.insert(payload.end(), data.begin(), data.end());
  payload.push_back(0);  // room for the CRC
  std::vector<uint8_t> frame(EncodedFrameMax(static_cast<uint32_t>(payload.size())));
  frame.resize(MCU_EncodeFrame(payload.data(), static_cast<uint32_t>(payload.size() - 1), frame.data()));
  if (f.body_only) frame = std::vector<uint8_t>(frame.begin() + 1, frame.end() - 1);
  return frame;
}

std::string Format(const Frame& f, const std::vector<uint8_t>& data) {
  const std::vector<uint8_t> wire = Wire(f, data);
  return FormatTraceFrame({.direction = f.direction,
                           .target = f.target,
                           .group = f.group,
                           .command = f.command,
                           .data = data.data(),
                           .data_length = static_cast<uint32_t>(data.size()),
                           .wire = wire.data(),
                           .wire_length = static_cast<uint32_t>(wire.size()),
                           .body_only = f.body_only});
}

std::string Hex(const uint8_t* bytes, size_t count, const char* separator) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    if (i) text += separator;
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

// A key's forms: raw, and in hex (compared in lower case) with or without
// separators, both as the bytes are and as they are escaped on the wire.
struct KeyForms {
  std::string raw;
  std::vector<std::string> hex;
};

template <size_t N>
KeyForms FormsOf(const std::array<uint8_t, N>& key) {
  KeyForms forms{std::string(key.begin(), key.end()), {}};
  std::vector<uint8_t> escaped;
  for (const uint8_t byte : key) {
    if (IsReserved(byte)) {
      escaped.push_back(FRAME_ESCAPE);
      escaped.push_back(static_cast<uint8_t>(byte - FRAME_ESCAPE));
    } else {
      escaped.push_back(byte);
    }
  }
  for (const std::vector<uint8_t>& bytes : {std::vector<uint8_t>(key.begin(), key.end()), escaped}) {
    for (const char* separator : {"", " ", ":", "-", ", "}) forms.hex.push_back(Hex(bytes.data(), bytes.size(), separator));
  }
  return forms;
}

const std::array<KeyForms, 2>& Keys() {
  static const std::array<KeyForms, 2> keys = {FormsOf(UNLOCK_WORD), FormsOf(FINISH_SEAL)};
  return keys;
}

bool ShowsKey(const std::string& line) {
  std::string lower = line;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const KeyForms& key : Keys()) {
    if (line.find(key.raw) != std::string::npos) return true;
    for (const std::string& hex : key.hex) {
      if (lower.find(hex) != std::string::npos) return true;
    }
  }
  return false;
}

template <size_t N>
bool Holds(const std::vector<uint8_t>& bytes, const std::array<uint8_t, N>& key) {
  return std::search(bytes.begin(), bytes.end(), key.begin(), key.end()) != bytes.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size < 3) return 0;
  const uint32_t pick = (input[0] >> 1) & 3;
  Frame f{.direction = (input[0] & 1) ? TraceDirection::FromDevice : TraceDirection::ToDevice,
          .target = (input[0] & 16) ? input[2] : TARGET_MCU,
          .group = pick < 2 ? GROUP_BOOT : input[1],
          .command = pick == 0 ? BOOT_UNLOCK : pick == 1 ? BOOT_FINISH : input[2],
          .body_only = (input[0] & 8) != 0};
  std::vector<uint8_t> data(input + 3, input + std::min<size_t>(size, 3 + 2035));
  if (input[0] & 32) {
    const size_t at = input[1] % (data.size() + 1);
    if (f.command == BOOT_FINISH) {
      data.insert(data.begin() + static_cast<std::ptrdiff_t>(at), FINISH_SEAL.begin(), FINISH_SEAL.end());
    } else {
      data.insert(data.begin() + static_cast<std::ptrdiff_t>(at), UNLOCK_WORD.begin(), UNLOCK_WORD.end());
    }
  }
  const std::string line = Format(f, data);
  const bool carries_key = f.group == GROUP_BOOT && (f.command == BOOT_UNLOCK || f.command == BOOT_FINISH);
  if (carries_key) {
    const bool status_reply = f.direction == TraceDirection::FromDevice && data.size() == 1;
    if (!status_reply) {
      const std::string blank = Format(f, std::vector<uint8_t>(data.size(), 0));
      // The escaped length may differ; the redacted count is all that may.
      const size_t redacted = line.find("<redacted ");
      FUZZ_CHECK(redacted != std::string::npos);
      FUZZ_CHECK(line.compare(0, redacted, blank, 0, blank.find("<redacted ")) == 0);
      FUZZ_CHECK(line.find('>') == line.size() - 1);
    }
    FUZZ_CHECK(!ShowsKey(line));
  } else {
    // Any other frame shows its own bytes, header included: a key there is
    // the peer's, not one the trace let out.
    std::vector<uint8_t> payload = {f.target, f.group, f.command};
    payload.insert(payload.end(), data.begin(), data.end());
    const std::vector<uint8_t> wire = Wire(f, data);
    if (!Holds(wire, UNLOCK_WORD) && !Holds(wire, FINISH_SEAL) && !Holds(payload, UNLOCK_WORD) &&
        !Holds(payload, FINISH_SEAL)) {
      FUZZ_CHECK(!ShowsKey(line));
    }
  }
  const size_t hex = line.find(": ");
  if (hex != std::string::npos) {
    const size_t end = line.find(" ...", hex);
    const size_t digits = (end == std::string::npos ? line.size() : end) - hex - 2;
    FUZZ_CHECK((digits + 1) / 3 <= TRACE_HEX_BYTES_MAX);
  }
  return 0;
}
