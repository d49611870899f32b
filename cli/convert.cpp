// convert: an image from the toolchain (Intel HEX, S-record, ELF32) written
// as the flat .BIN that the update window and the library load.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#include "cli_platform.h"
#include "commands.h"
#include "image_facts.h"
#include "image_formats.h"
#include "protocol.h"
#include "stages.h"

namespace kelvor::cli {
namespace {

// File problems exit with kExitFile, while command-line mistakes go through UsageError and its
// usage exit code.
int Refuse(const std::string& message) {
  PrintError(message);
  return kExitFile;
}

}  // namespace

int RunConvert(const ConvertOptions& options) {
  // Writing the output would destroy the input before it was read.
  if (platform::SameFile(options.input, options.output)) {
    return UsageError(OutputMode::Plain, "the output " + options.output + " is the input file " + options.input +
                                             "; name another file to write.");
  }
  // WriteDenied opens the output to test it and removes it again if it created it, so an
  // unwritable output is refused before the input is read.
  if (const std::string why = platform::WriteDenied(options.output); !why.empty()) {
    return UsageError(OutputMode::Plain, "cannot write " + options.output + ": " + why + ".");
  }
  uint64_t size = 0;
  std::string problem = CheckImageFile(options.input, size);
  // Only unreadable files stop here; the size rule is for the flat image.
  if (!problem.empty() && size <= APP_IMAGE_OFFSET && size > 0) problem.clear();
  if (!problem.empty()) return Refuse(problem);
  std::ifstream in(platform::FilePath(options.input), std::ios::binary);
  const std::vector<uint8_t> content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // bad() flags a read error partway through the file; reaching the end of the file is not an
  // error here.
  if (in.bad()) return Refuse("cannot read " + options.input + ".");

  // The format is found from the content itself, so the input's file name extension plays no part.
  const formats::FlatImage image = formats::FlattenImage(content);
  const std::string kind = options.input + " (" + formats::ImageFormatName(image.format) + ")";
  if (!image.ok()) return Refuse(kind + ": " + image.message);

  {
    // errno is cleared so a stale value is not reported. If the stream fails without setting
    // errno, EIO is used.
    errno = 0;
    std::ofstream out(platform::FilePath(options.output), std::ios::binary | std::ios::trunc);
    if (out) out.write(reinterpret_cast<const char*>(image.bytes.data()), static_cast<std::streamsize>(image.bytes.size()));
    // The explicit close lets a failure when flushing at close show up in the check below.
    if (out) out.close();
    if (!out) return Refuse("cannot write " + options.output + ": " + std::strerror(errno ? errno : EIO) + ".");
  }

  const std::string version = VersionBytes(image.bytes);
  // The last address is FLASH_BASE plus the size minus one. Example: a 262144-byte image ends at
  // FLASH_BASE + 0x3FFFF.
  std::cout << "Converted " << kind << " to " << options.output << ": " << Grouped(image.bytes.size())
            << " bytes, flash " << formats::Hex32(FLASH_BASE) << " to " << formats::Hex32(FLASH_BASE + image.bytes.size() - 1)
            << ", version " << (version.empty() ? "none" : Printable(version)) << "." << std::endl;
  // The image is still written; the note only warns that flash will refuse it.
  if (image.bytes.size() <= APP_IMAGE_OFFSET) {
    std::cout << "Note: the image has no application part (nothing after the 64 KiB boot area); flash refuses it."
              << std::endl;
  }
  return kExitSuccess;
}

}  // namespace kelvor::cli
