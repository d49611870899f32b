// The image loader, MCU_Update_LoadBinFile and its UTF-16 twin, on arbitrary
// file content written to a temporary file.
//
// Input: byte 0 holds the version buffer's capacity (bits 0-4), "no buffer"
// (bit 5), the wide loader (bit 6) and "place the content near the version
// text" (bit 7); byte 1 then says how far before offset 0xFFE0 the content
// starts (0-63), the file being zeros up to there. The rest is the content.
#include <fcntl.h>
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

std::string MakeTempDir() {
  // Memory-backed when possible: the file is rewritten for every input.
  for (const char* base : {"/dev/shm", "/tmp"}) {
    std::string pattern = std::string(base) + "/kelvor-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data())) return pattern;
  }
  std::abort();
}

const std::string& Path() {
  static const std::string path = MakeTempDir() + "/image.BIN";
  return path;
}

void WriteFile(const std::vector<uint8_t>& content) {
  const int fd = ::open(Path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FUZZ_CHECK(fd >= 0);
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t put = ::write(fd, content.data() + done, content.size() - done);
    FUZZ_CHECK(put > 0);
    done += static_cast<size_t>(put);
  }
  ::close(fd);
}

void RemoveAtExit() {
  ::unlink(Path().c_str());
  const std::string dir = Path().substr(0, Path().rfind('/'));
  ::rmdir(dir.c_str());
}

template <typename Char>
void CheckVersion(const std::vector<uint8_t>& content, const Char* version, uint32_t capacity, bool loaded,
                  Char fill) {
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
int32_t Load(const std::vector<uint8_t>& content, bool with_buffer, uint32_t capacity) {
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
  // The path first, so that it outlives the clean-up registered after it.
  static const bool registered = (Path(), std::atexit(RemoveAtExit), true);
  (void)registered;
  if (size < 2) return 0;
  const uint32_t capacity = data[0] & 0x1F;
  const bool with_buffer = !(data[0] & 0x20);
  const bool wide = data[0] & 0x40;
  const size_t lead = data[0] & 0x80 ? INFO_BLOCK_OFFSET - (data[1] & 0x3F) : 0;
  std::vector<uint8_t> content(lead, 0);
  content.insert(content.end(), data + 2, data + size);
  WriteFile(content);

  const FirmwareImage before = HeldImage();
  const int32_t result = wide ? Load<char16_t>(content, with_buffer, capacity) : Load<char>(content, with_buffer, capacity);
  const FirmwareImage& after = HeldImage();
  if (content.empty()) {
    // Nothing counted: a held image stays as it was.
    FUZZ_CHECK(result == MCU_LOAD_NOTHING_READ);
    FUZZ_CHECK(after.bytes == before.bytes && after.size == before.size);
    return 0;
  }
  FUZZ_CHECK(result == MCU_LOAD_OK);
  FUZZ_CHECK(after.bytes != nullptr && after.size == content.size());
  FUZZ_CHECK(std::memcmp(after.bytes, content.data(), content.size()) == 0);
  // Every other load is released at once, so both paths run under the leak check.
  if (data[1] & 0x40) MCU_Update_Disconnect();
  return 0;
}
