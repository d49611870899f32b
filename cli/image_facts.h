// Facts about an image file that both commands show: its version text and
// whether it belongs to the device family this tool updates.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "protocol.h"

namespace kelvor::cli {

// The family check the update window makes: the first five bytes, exactly.
[[nodiscard]] inline bool FamilyMatches(std::string_view version) {
  return version.substr(0, FAMILY_CODE_LENGTH) == FAMILY_CODE;
}

// The version text's bytes in an image as the library hands them out: only
// from images longer than 0xFFE8 bytes, else empty.
[[nodiscard]] std::string VersionBytes(std::span<const uint8_t> image);
// Those bytes up to the first NUL: the text as the library's load hands it out.
[[nodiscard]] std::string VersionText(std::span<const uint8_t> image);

// Version bytes are raw; show anything unprintable as \xNN.
std::string Printable(std::string_view raw);

// "1,048,576"
std::string Grouped(uint64_t value);

// A flat image larger than this is refused before it is read: it is more than
// the flash of any device of the family (a connected device tells its own size).
inline constexpr uint64_t kFlatImageLimit = 16 * 1024 * 1024;

// The verdict on an image file before anything is loaded: empty when it can
// be flashed, else what is wrong with it. Sets `size` when the file exists.
[[nodiscard]] std::string CheckImageFile(const std::string& file, uint64_t& size);
// The same verdict on the size alone, for bytes already read.
[[nodiscard]] std::string CheckImageSize(const std::string& file, uint64_t size);

// Whether an image of `size` bytes fits a device that says its flash holds
// `flash_size` bytes from `flash_base`: empty if so (or if the device does not
// say), else why not.
[[nodiscard]] std::string CheckImageFits(uint64_t size, uint32_t flash_size, uint32_t flash_base);

}  // namespace kelvor::cli
