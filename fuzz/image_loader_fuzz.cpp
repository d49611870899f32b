// The image loader, MCU_Update_LoadBinFile and its UTF-16 twin, on arbitrary
// file content. The file lives in memory (a memfd, opened by its /proc path
// as any file is), so the loader's own open, lock, size and read calls run
// unchanged without a disk round trip.
//
// Input: byte 0 holds the version buffer's capacity (bits 0-4), "no buffer"
// (bit 5), the wide loader (bit 6) and "place the content near the version
// text" (bit 7); byte 1 then says how far before offset 0xFFE0 the content
// starts (0-63), the file being zeros up to there. The rest is the content.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "Kelvor_MCU_Update.h"
#include "firmware_image.h"
#include "fuzz_support.h"
#include "protocol.h"

namespace kelvor::fuzz {
namespace {

int File() {
  static const int fd = ::memfd_create("kelvor-fuzz-image", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  return fd;
}

const std::string& Path() {
  static const std::string path = "/proc/self/fd/" + std::to_string(File());
  return path;
}

const uint8_t* Zeros() {
  static const std::unique_ptr<uint8_t[]> zeros(new uint8_t[INFO_BLOCK_OFFSET]());
  return zeros.get();
}

// The file's content: `lead` zeros, then the input's bytes.
struct Content {
  size_t lead;
  const uint8_t* bytes;
  size_t count;
  size_t size() const { return lead + count; }
  uint8_t operator[](size_t i) const { return i < lead ? 0 : bytes[i - lead]; }
};

void WriteAt(const uint8_t* bytes, size_t count, size_t offset) {
  while (count > 0) {
    const ssize_t put = ::pwrite(File(), bytes, count, static_cast<off_t>(offset));
    FUZZ_CHECK(put > 0);
    bytes += put;
    count -= static_cast<size_t>(put);
    offset += static_cast<size_t>(put);
  }
}

// Writes only what differs from the last input's file: the long run of zeros
// before the info block mostly stays as it is.
void WriteFile(const Content& content) {
  static size_t dirty_from = 0, dirty_to = 0;  // where the last content's bytes lie
  const size_t zero_to = std::min(dirty_to, content.lead);
  if (dirty_from < zero_to) WriteAt(Zeros(), zero_to - dirty_from, dirty_from);
  WriteAt(content.bytes, content.count, content.lead);
  FUZZ_CHECK(::ftruncate(File(), static_cast<off_t>(content.size())) == 0);
  dirty_from = content.lead;
  dirty_to = content.size();
}

template <typename Char>
void CheckVersion(const Content& content, const Char* version, uint32_t capacity, bool loaded, Char fill) {
  if (!version) return;
  const bool copied = loaded && content.size() > INFO_BLOCK_OFFSET + VERSION_TEXT_LENGTH && capacity > 0;
  if (!copied) {
    for (uint32_t i = 0; i < capacity; ++i) FUZZ_CHECK(version[i] == fill);
    return;
  }
  const uint32_t k = std::min<uint32_t>(capacity - 1, VERSION_TEXT_LENGTH);
  for (uint32_t i = 0; i < k; ++i) FUZZ_CHECK(version[i] == static_cast<Char>(content[INFO_BLOCK_OFFSET + i]));
  FUZZ_CHECK(version[k] == 0);
  for (uint32_t i = k + 1; i < capacity; ++i) FUZZ_CHECK(version[i] == fill);
}

template <typename Char>
int32_t Load(const Content& content, bool with_buffer, uint32_t capacity) {
  constexpr Char kFill = static_cast<Char>(0xBE);
  // Exactly `capacity` characters, so that a write beyond is caught.
  std::unique_ptr<Char[]> version(with_buffer ? new Char[capacity ? capacity : 1] : nullptr);
  for (uint32_t i = 0; with_buffer && i < capacity; ++i) version[i] = kFill;
  int32_t result;
  if constexpr (sizeof(Char) == 1) {
    result = MCU_Update_LoadBinFile(Path().c_str(), version.get(), capacity);
  } else {
    const std::u16string wide(Path().begin(), Path().end());  // the path is ASCII
    result = MCU_Update_LoadBinFile_W(wide.c_str(), version.get(), capacity);
  }
  CheckVersion<Char>(content, version.get(), capacity, result == 1, kFill);
  return result;
}

}  // namespace
}  // namespace kelvor::fuzz

using namespace kelvor;
using namespace kelvor::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint32_t capacity = data[0] & 0x1F;
  const bool with_buffer = !(data[0] & 0x20);
  const bool wide = data[0] & 0x40;
  const Content content{.lead = data[0] & 0x80 ? INFO_BLOCK_OFFSET - (data[1] & 0x3F) : 0,
                        .bytes = data + 2,
                        .count = size - 2};
  WriteFile(content);

  const struct {
    const uint8_t* bytes;
    uint32_t size;
  } before{HeldImage().bytes, HeldImage().size};
  const int32_t result = wide ? Load<char16_t>(content, with_buffer, capacity) : Load<char>(content, with_buffer, capacity);
  const FirmwareImage& after = HeldImage();
  if (content.size() == 0) {
    // Nothing counted: a held image stays as it was.
    FUZZ_CHECK(result == MCU_LOAD_NOTHING_READ);
    FUZZ_CHECK(after.bytes == before.bytes && after.size == before.size);
    return 0;
  }
  FUZZ_CHECK(result == MCU_LOAD_OK);
  FUZZ_CHECK(after.bytes != nullptr && after.size == content.size());
  FUZZ_CHECK(std::memcmp(after.bytes, Zeros(), content.lead) == 0);
  FUZZ_CHECK(content.count == 0 || std::memcmp(after.bytes + content.lead, content.bytes, content.count) == 0);
  // Every other load is released at once, so both paths run under the leak check.
  if (data[1] & 0x40) MCU_Update_Disconnect();
  return 0;
}
