/*
 * Derives facts about an image for showing and for gating a flash: its version text read from a
 * fixed offset, a printable form of raw bytes, grouped digits, and verdicts on a file, a size or a
 * device's flash. Each verdict is an empty string when the image is acceptable, else a sentence
 * ready to show the user. CheckImageFile checks existence, file kind and read access before it
 * takes the size, then hands that size to CheckImageSize, so files and bytes already read meet the
 * same size rules.
 */
#include "image_facts.h"

#include <cstdio>
#include <filesystem>

#include "cli_platform.h"
#include "image_formats.h"

namespace kelvor::cli {

std::string VersionBytes(std::span<const uint8_t> image) {
  // The image must reach at least one byte past the end of the text, else the result is empty.
  if (image.size() <= INFO_BLOCK_OFFSET + VERSION_TEXT_LENGTH) return {};
  return std::string(reinterpret_cast<const char*>(image.data()) + INFO_BLOCK_OFFSET, VERSION_TEXT_LENGTH);
}

std::string VersionText(std::span<const uint8_t> image) {
  std::string text = VersionBytes(image);
  // Without a NUL, find returns npos and substr keeps all the bytes.
  return text.substr(0, text.find('\0'));
}

std::string Printable(std::string_view raw) {
  std::string out;
  for (unsigned char c : raw) {
    // The backslash is escaped too, so raw bytes that spell "\x41" cannot pass for an escape: a
    // backslash shows as \x5C and byte 0x07 as \x07.
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      // Five bytes hold the four characters "\xNN" and the terminator.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
    }
  }
  return out;
}

std::string Grouped(uint64_t value) {
  std::string digits = std::to_string(value);
  // Commas go in from the right so earlier positions do not shift: "1048576" gets a comma at 4,
  // then at 1, giving "1,048,576".
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(at, ",");
  return digits;
}

std::string CheckImageFile(const std::string& file, uint64_t& size) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::file_status status = fs::status(platform::FilePath(file), error);
  // With an error_code, status does not throw; a path it cannot stat reports as not existing.
  if (!fs::exists(status)) return file + ": no such file.";
  // Before any open: opening a FIFO to read waits for a writer.
  if (const std::string what = platform::NotRegularFile(file); !what.empty()) {
    return file + " is " + what + ", not an image file.";
  }
  if (const std::string denied = platform::ReadDenied(file); !denied.empty()) {
    return "cannot read " + file + ": " + denied + ".";
  }
  size = fs::file_size(platform::FilePath(file), error);
  if (error) return "cannot read " + file + ": " + error.message() + ".";
  return CheckImageSize(file, size);
}

std::string CheckImageSize(const std::string& file, uint64_t size) {
  if (size == 0) return file + " is empty.";
  if (size > kFlatImageLimit) {
    return file + " holds " + Grouped(size) + " bytes, more than the " + Grouped(kFlatImageLimit) +
           " bytes (16 MiB) of flash any device of the family has: not a firmware image for it.";
  }
  // An image of exactly APP_IMAGE_OFFSET bytes is still refused: it holds the boot area and not
  // one application byte.
  if (size <= APP_IMAGE_OFFSET) {
    return file + " holds " + Grouped(size) +
           " bytes, no application part: an image is the 64 KiB boot area followed by the "
           "application.";
  }
  return {};
}

std::string CheckImageFits(uint64_t size, uint32_t flash_size, uint32_t flash_base) {
  // A device whose information record is short says nothing of its flash.
  if (flash_size == 0) return {};
  // The image always starts at FLASH_BASE. It fits when the device's flash starts at or below that
  // and ends at or past the image's end; 64-bit sums keep base plus size from wrapping.
  const uint64_t image_end = uint64_t{FLASH_BASE} + size;
  const uint64_t flash_end = uint64_t{flash_base} + flash_size;
  if (flash_base <= FLASH_BASE && image_end <= flash_end) return {};
  return "the image (" + Grouped(size) + " bytes from " + formats::Hex32(FLASH_BASE) +
         ") does not fit this device's flash (" + Grouped(flash_size) + " bytes from " + formats::Hex32(flash_base) +
         "). Nothing was erased: use an image built for this device.";
}

}  // namespace kelvor::cli
