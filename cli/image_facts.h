// Facts about an image file that both commands show: its version text and
// whether it belongs to the device family this tool updates.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvor::cli {

inline constexpr char kFamilyCode[] = "KV520";
inline constexpr size_t kFamilyCodeLength = 5;
inline constexpr uint32_t kVersionOffset = 0xFFE0;
inline constexpr uint32_t kVersionLength = 8;
inline constexpr uint32_t kBootAreaSize = 0x10000;
inline constexpr uint32_t kBlockSize = 512;

// The family check the update window makes: the first five bytes, exactly.
inline bool FamilyMatches(std::string_view version) {
  return version.substr(0, kFamilyCodeLength) == kFamilyCode;
}

// Version bytes are raw; show anything unprintable as \xNN.
std::string Printable(std::string_view raw);

// "1,048,576"
std::string Grouped(uint64_t value);

// The verdict on an image file before anything is loaded: empty when it can
// be flashed, else what is wrong with it. Sets `size` when the file exists.
std::string CheckImageFile(const std::string& file, uint64_t& size);

}  // namespace kelvor::cli
