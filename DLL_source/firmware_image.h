// Firmware image: the image a session holds, read whole from a .BIN file or
// copied from memory.
#pragma once

#include <cstdint>

#include "Kelvor_MCU_Update.h"  // MCU_LOAD_* results, MCU_Update_WideChar

namespace kelvor {

// Files of this many bytes or more are beyond the 32-bit size.
inline constexpr uint64_t IMAGE_SIZE_LIMIT = 0xFFFFFFFFull;

struct FirmwareImage {
  FirmwareImage() = default;
  ~FirmwareImage();
  FirmwareImage(const FirmwareImage&) = delete;
  FirmwareImage& operator=(const FirmwareImage&) = delete;

  uint8_t* bytes = nullptr;  // null when no image is held
  uint32_t size = 0;         // kept after a release, until the next load
};

void ReleaseImage(FirmwareImage& image);
// Reads the whole file into `image`: MCU_LOAD_* of the public header, which
// also says what `version` receives.
[[nodiscard]] int32_t LoadImageFile(FirmwareImage& image, const char* path, char* version, uint32_t capacity);
// The same from bytes in memory, copied: MCU_LOAD_NOTHING_READ for none,
// MCU_LOAD_TOO_LARGE at IMAGE_SIZE_LIMIT or more.
[[nodiscard]] int32_t LoadImageBytes(FirmwareImage& image, const uint8_t* bytes, uint64_t size, char* version,
                                     uint32_t capacity);
// The same with a UTF-16 path and version buffer.
[[nodiscard]] int32_t LoadImageWide(FirmwareImage& image, const MCU_Update_WideChar* path,
                                    MCU_Update_WideChar* version, uint32_t capacity);

// The process's default image, behind the fourteen exports; never destroyed.
FirmwareImage& HeldImage();

}  // namespace kelvor
