// Images as firmware toolchains write them (Intel HEX, Motorola S-record,
// ELF32) turned into the flat image the library loads: a copy of the flash
// from its first address, gaps filled with 0xFF, the boot area included so
// that the info block keeps its offset. A flat image passes through as it is.
//
// Pure: bytes in, bytes or a refusal out. No toolkit, no files.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kelvor::formats {

enum class ImageFormat { Flat, IntelHex, SRecord, Elf32 };

// Why a file was refused; every kind is an unusable image file to the caller.
enum class ImageFault {
  None,
  Checksum,     // a record's checksum does not match its bytes
  Malformed,    // a record or header that does not follow its format
  OutOfRange,   // data outside the flash window
  Overlap,      // two records put different bytes at one address
  NoInfoBlock,  // no data at all in the info block
  NoData,       // an ELF file without a loadable segment that has contents
  ElfKind,      // an ELF file of another class or byte order
};

// The highest flash address an image may reach, as an offset from the first.
inline constexpr uint32_t kFlashWindow = 16u * 1024 * 1024;

struct FlatImage {
  ImageFormat format = ImageFormat::Flat;
  ImageFault fault = ImageFault::None;
  // The line (Intel HEX, S-record) or program header (ELF, from 1) the fault
  // was found at; 0 when it belongs to no single one.
  uint32_t line = 0;
  std::string message;  // complete sentence, without the file's name
  std::vector<uint8_t> bytes;

  [[nodiscard]] bool ok() const { return fault == ImageFault::None; }
};

// Recognises the format by the content alone: the ELF magic, or a first
// line that is a well-formed-looking record of one of the text formats.
// Anything else is a flat image.
[[nodiscard]] ImageFormat DetectImageFormat(std::span<const uint8_t> content);

const char* ImageFormatName(ImageFormat format);

// A flash address as messages write it: "0x08000000".
[[nodiscard]] std::string Hex32(uint64_t value);

// Detects and reads. A flat image is copied unchanged and never refused.
// `window` bounds the flash the readers may fill, from FLASH_BASE; only the
// fuzz targets narrow it, to keep each input's image small.
[[nodiscard]] FlatImage FlattenImage(std::span<const uint8_t> content, uint32_t window = kFlashWindow);

[[nodiscard]] FlatImage ReadIntelHex(std::span<const uint8_t> content, uint32_t window = kFlashWindow);
[[nodiscard]] FlatImage ReadSRecord(std::span<const uint8_t> content, uint32_t window = kFlashWindow);
[[nodiscard]] FlatImage ReadElf32(std::span<const uint8_t> content, uint32_t window = kFlashWindow);

}  // namespace kelvor::formats
