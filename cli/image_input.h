// The image file a command names, as the library can load it. The library
// reads flat .BIN images only; an Intel HEX, S-record or ELF file is
// flattened into a private temporary .BIN that lives as long as this object.
#pragma once

#include <string>

#include "image_formats.h"

namespace kelvor::cli {

class FlatImageFile {
 public:
  // A flat image, or a file that cannot be read, is used where it is: the
  // usual checks then report on it under its own name.
  explicit FlatImageFile(const std::string& file);
  ~FlatImageFile();
  FlatImageFile(const FlatImageFile&) = delete;
  FlatImageFile& operator=(const FlatImageFile&) = delete;

  // False when the file was refused (an image file error): error() says why.
  [[nodiscard]] bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // The flat image to load.
  const std::string& path() const { return path_; }
  formats::ImageFormat format() const { return format_; }
  bool converted() const { return !directory_.empty(); }
  // `text`, written about path(), with the named file in place of the temporary one.
  std::string Named(std::string text) const;

 private:
  std::string file_;
  std::string path_;
  std::string directory_;
  std::string error_;
  formats::ImageFormat format_ = formats::ImageFormat::Flat;
};

}  // namespace kelvor::cli
