/*
 * Loads a firmware image whole into a buffer owned by a FirmwareImage, either from a file opened
 * by the platform layer (narrow or UTF-16 path) or by copying bytes from memory. When the image is
 * long enough, the loaders also copy its version text from INFO_BLOCK_OFFSET into the caller's
 * buffer. File loads first measure the file by reading it in pieces, refuse sizes at
 * IMAGE_SIZE_LIMIT or more, rewind, and then read it in one call. Every successful load frees the
 * image's previous buffer first, and ReleaseImage or the destructor frees the last one.
 */
#include "firmware_image.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform.h"
#include "protocol.h"

namespace kelvor {
namespace {

// This only sizes the stack buffer used while counting; the total is the sum of what each read
// returns.
constexpr size_t kCountingPiece = 100;

// Copies min(capacity - 1, 8) version bytes and a terminator, widening each to Char.
template <typename Char>
void CopyVersion(const uint8_t* image, Char* version, uint32_t capacity) {
  if (!version || capacity == 0) return;
  // For example, capacity 5 gives k = 4, so four bytes plus a terminator; any capacity above
  // VERSION_TEXT_LENGTH gives k = VERSION_TEXT_LENGTH.
  const uint32_t k = capacity - 1 < VERSION_TEXT_LENGTH ? capacity - 1 : VERSION_TEXT_LENGTH;
  for (uint32_t i = 0; i < k; ++i) version[i] = static_cast<Char>(image[INFO_BLOCK_OFFSET + i]);
  version[k] = Char(0);
}

template <typename Char>
int32_t LoadImage(FirmwareImage& image, std::FILE* file, Char* version, uint32_t capacity) {
  if (!file) return MCU_LOAD_CANNOT_OPEN;
  // Closes the file on every return below, including the early error returns.
  struct Closer {
    std::FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{file};
  // Refuse an oversized regular file before counting it piece by piece.
  if (platform::RegularFileSize(file) >= IMAGE_SIZE_LIMIT) return MCU_LOAD_TOO_LARGE;

  uint64_t total = 0;
  char scratch[kCountingPiece];
  // Counting by reading also bounds a file that the size check above passed, stopping as soon as
  // the limit is reached.
  while (!std::feof(file)) {
    const size_t got = std::fread(scratch, 1, sizeof scratch, file);
    if (std::ferror(file)) {
      std::perror("Read error");
      break;
    }
    total += got;
    if (total >= IMAGE_SIZE_LIMIT) return MCU_LOAD_TOO_LARGE;
  }
  if (total == 0) return MCU_LOAD_NOTHING_READ;
  // The stream must be back at byte 0, with its end-of-file flag cleared, before the single read
  // below.
  if (std::fseek(file, 0, SEEK_SET) != 0) return MCU_LOAD_REWIND_FAILED;
  std::clearerr(file);

  // The old buffer is released before allocating, so a failed allocation leaves bytes null while
  // size keeps its old value.
  ReleaseImage(image);
  auto* buffer = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(total) + 1));
  if (!buffer) return MCU_LOAD_NO_MEMORY;
  image.bytes = buffer;
  const auto n = static_cast<uint32_t>(std::fread(buffer, 1, static_cast<size_t>(total), file));
  // The check uses n, the bytes actually read; if the image is too short, the version buffer is
  // left untouched.
  if (n > INFO_BLOCK_OFFSET + VERSION_TEXT_LENGTH) CopyVersion(buffer, version, capacity);
  image.size = n;
  return MCU_LOAD_OK;
}

}  // namespace

FirmwareImage::~FirmwareImage() { ReleaseImage(*this); }

void ReleaseImage(FirmwareImage& image) {
  std::free(image.bytes);
  image.bytes = nullptr;
}

int32_t LoadImageFile(FirmwareImage& image, const char* path, char* version, uint32_t capacity) {
  if (!path || !*path) return MCU_LOAD_CANNOT_OPEN;
  return LoadImage(image, platform::OpenImageFile(path), version, capacity);
}

int32_t LoadImageBytes(FirmwareImage& image, const uint8_t* bytes, uint64_t size, char* version, uint32_t capacity) {
  if (!bytes || size == 0) return MCU_LOAD_NOTHING_READ;
  // Both checks run before ReleaseImage, so rejected input leaves the held image as it was.
  if (size >= IMAGE_SIZE_LIMIT) return MCU_LOAD_TOO_LARGE;
  ReleaseImage(image);
  auto* buffer = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size) + 1));
  if (!buffer) return MCU_LOAD_NO_MEMORY;
  std::memcpy(buffer, bytes, static_cast<size_t>(size));
  image.bytes = buffer;
  // The cast cannot truncate because size is below IMAGE_SIZE_LIMIT.
  image.size = static_cast<uint32_t>(size);
  if (image.size > INFO_BLOCK_OFFSET + VERSION_TEXT_LENGTH) CopyVersion(buffer, version, capacity);
  return MCU_LOAD_OK;
}

int32_t LoadImageWide(FirmwareImage& image, const MCU_Update_WideChar* path, MCU_Update_WideChar* version,
                      uint32_t capacity) {
  if (!path || !*path) return MCU_LOAD_CANNOT_OPEN;
  return LoadImage(image, platform::OpenImageFileWide(path), version, capacity);
}

FirmwareImage& HeldImage() {
  // Never destroyed, like the rest of the default session.
  static FirmwareImage* const image = new FirmwareImage;
  return *image;
}

}  // namespace kelvor
