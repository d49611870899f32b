/*
 * Turns the image file a command names into a flat file the library can load. The first 64 KiB are
 * read to detect the format. A flat image, a file that is not regular, or one that cannot be
 * opened is left where it is, under its own path. Any other format is read whole, flattened, and
 * written into a private temporary directory whose file replaces path(). The destructor removes
 * that file and directory and calls ForgetOnInterrupt. Named() rewrites messages about the
 * temporary path so they name the user's file.
 */
#include "image_input.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "cli_platform.h"

namespace kelvor::cli {
namespace {

// Enough to recognise every format: the ELF magic or the first record.
constexpr size_t kSniffLength = 64 * 1024;

// Reads up to `limit` bytes, or the whole file when `limit` is 0; gcount trims the buffer when the
// file is shorter. `good` is false only when the file cannot be opened or the stream went bad, so
// an early end of file still counts as good.
std::vector<uint8_t> Read(const std::string& file, size_t limit, bool& good) {
  std::ifstream in(platform::FilePath(file), std::ios::binary);
  std::vector<uint8_t> bytes;
  if (!in) {
    good = false;
    return bytes;
  }
  if (limit) {
    bytes.resize(limit);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(limit));
    bytes.resize(static_cast<size_t>(in.gcount()));
  } else {
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  good = !in.bad();
  return bytes;
}

}  // namespace

FlatImageFile::FlatImageFile(const std::string& file) : file_(file), path_(file) {
  // Not read at all: opening a FIFO would wait for a writer.
  if (!platform::NotRegularFile(file).empty()) return;
  bool good = true;
  // A failed sniff returns with format_ Flat and path_ still the file itself, so the later checks
  // report on the file under its own name.
  const std::vector<uint8_t> head = Read(file, kSniffLength, good);
  if (!good) return;
  format_ = formats::DetectImageFormat(head);
  if (format_ == formats::ImageFormat::Flat) return;

  const std::string kind = file + " (" + formats::ImageFormatName(format_) + ")";
  // The whole file is read again from its start; the sniffed head is not reused.
  const std::vector<uint8_t> content = Read(file, 0, good);
  if (!good) {
    error_ = "cannot read " + kind + ".";
    return;
  }
  formats::FlatImage image = formats::FlattenImage(content);
  if (!image.ok()) {
    error_ = kind + ": " + image.message;
    return;
  }
  std::string why;
  directory_ = platform::MakePrivateTempDir(why);
  if (directory_.empty()) {
    error_ = "cannot make a temporary directory for the flat copy of " + kind + ": " + why + ".";
    return;
  }
  path_ = directory_ + "/image.BIN";
  // Registered before the write and undone in the destructor through ForgetOnInterrupt.
  platform::RemoveOnInterrupt(path_, directory_);
  // A failed write still leaves directory_ set, so converted() is true and the destructor removes
  // what was made.
  if (!platform::WritePrivateFile(path_, image.bytes, why)) {
    error_ = "cannot write the flat copy of " + kind + " to " + path_ + ": " + why + ".";
  }
}

FlatImageFile::~FlatImageFile() {
  // Nothing was created when directory_ is empty; removal errors are ignored because a destructor
  // cannot report them.
  if (directory_.empty()) return;
  platform::ForgetOnInterrupt();
  std::error_code ignored;
  std::filesystem::remove(platform::FilePath(path_), ignored);
  std::filesystem::remove(platform::FilePath(directory_), ignored);
}

std::string FlatImageFile::Named(std::string text) const {
  if (!converted()) return text;
  const std::string shown = file_ + " (flattened from " + formats::ImageFormatName(format_) + ")";
  // The search resumes past the inserted text, so a replacement that itself contains path_ is not
  // replaced again: "cannot open /tmp/d/image.BIN." becomes "cannot open fw.hex (flattened from
  // <format name>).".
  for (size_t at = text.find(path_); at != std::string::npos; at = text.find(path_, at + shown.size())) {
    text.replace(at, path_.size(), shown);
  }
  return text;
}

}  // namespace kelvor::cli
