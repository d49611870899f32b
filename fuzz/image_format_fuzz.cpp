// One reader of a toolchain image format (chosen at build time) on arbitrary
// bytes. Beyond not crashing: a refusal says why and yields nothing; an
// accepted file yields an image within the flash window that reaches past
// the info block and survives a round trip through Intel HEX; the readers
// agree with the detecting entry point.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "image_formats.h"
#include "protocol.h"

#ifndef KELVOR_FUZZ_READER
#error "build with KELVOR_FUZZ_READER set to ReadIntelHex, ReadSRecord or ReadElf32"
#endif

using namespace kelvor;
using namespace kelvor::formats;

namespace {

// The whole image in records of 255 bytes from the flash's start.
std::vector<uint8_t> AsIntelHex(const std::vector<uint8_t>& image) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::vector<uint8_t> text;
  text.reserve(image.size() * 2 + image.size() / 255 * 12 + 64);
  const auto put = [&](uint8_t value) {
    text.push_back(kDigits[value >> 4]);
    text.push_back(kDigits[value & 0xF]);
  };
  const auto record = [&](uint8_t type, uint16_t offset, const uint8_t* bytes, size_t length) {
    const uint8_t head[4] = {static_cast<uint8_t>(length), static_cast<uint8_t>(offset >> 8),
                             static_cast<uint8_t>(offset), type};
    uint8_t sum = 0;
    text.push_back(':');
    for (uint8_t value : head) {
      sum += value;
      put(value);
    }
    for (size_t i = 0; i < length; ++i) {
      sum += bytes[i];
      put(bytes[i]);
    }
    put(static_cast<uint8_t>(-sum));
    text.push_back('\n');
  };
  uint32_t upper = 0xFFFFFFFF;
  size_t length = 0;
  for (size_t at = 0; at < image.size(); at += length) {
    const uint32_t address = FLASH_BASE + static_cast<uint32_t>(at);
    // A record never crosses a 64 KiB boundary: its offset field would wrap.
    length = std::min<size_t>({255, image.size() - at, 0x10000 - (address & 0xFFFF)});
    if (address >> 16 != upper) {
      upper = address >> 16;
      const uint8_t value[2] = {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)};
      record(0x04, 0, value, 2);
    }
    record(0x00, static_cast<uint16_t>(address), image.data() + at, length);
  }
  record(0x01, 0, nullptr, 0);
  return text;
}

// Images of up to 16 MiB cost more to fill than the reading they follow: a
// window of the boot area and the application's first 64 KiB reaches the
// same refusals and placements far faster.
constexpr uint32_t kWindow = 2 * APP_IMAGE_OFFSET;

// Picks the inputs that get the costly checks, by a hash of all their bytes.
// Not by their length: mutations mostly keep the length, and a check's own
// coverage made the fuzzer breed such inputs until most executions paid for it.
uint32_t InputHash(const uint8_t* data, size_t size) {
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
  return hash;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> content(data, size);
  const FlatImage image = KELVOR_FUZZ_READER(content, kWindow);
  const uint32_t hash = InputHash(data, size);
  if (!image.ok()) {
    FUZZ_CHECK(!image.message.empty());
    FUZZ_CHECK(image.bytes.empty());
    // Line numbers count the input's lines; program headers are fewer than the file's bytes.
    FUZZ_CHECK(image.line <= size + 1);
  } else {
    FUZZ_CHECK(image.message.empty());
    FUZZ_CHECK(image.bytes.size() > INFO_BLOCK_OFFSET);
    FUZZ_CHECK(image.bytes.size() <= kWindow);
    // Written back as Intel HEX, the image reads back the same. Costly for
    // the 64 KiB and more of every image, so for one input in 512.
    if ((hash & 511) == 0) FUZZ_CHECK(ReadIntelHex(AsIntelHex(image.bytes)).bytes == image.bytes);
  }
  // Detection picks this reader for what it accepts, and then gives the same
  // answer; read once more for one input in 8.
  if ((hash & 7) == 0 && DetectImageFormat(content) == image.format && image.format != ImageFormat::Flat) {
    const FlatImage again = FlattenImage(content, kWindow);
    FUZZ_CHECK(again.fault == image.fault && again.line == image.line && again.bytes == image.bytes);
  }
  return 0;
}
