// Image files on Windows: the C run-time's shared-mode open, which keeps
// writers out while the file is read. Trace files: named in UTF-16.
#include <windows.h>
#include <share.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "../../platform.h"

namespace kelvor::platform {
namespace {

bool IsRegular(std::FILE* file) {
  struct _stat64 info {};
  return _fstat64(_fileno(file), &info) == 0 && (info.st_mode & _S_IFMT) == _S_IFREG;
}

// Devices such as NUL or CON open like files; only a regular file is an image.
std::FILE* KeepIfRegular(std::FILE* file) {
  if (file && !IsRegular(file)) {
    std::fclose(file);
    return nullptr;
  }
  return file;
}

}  // namespace

std::FILE* OpenImageFile(const char* path) { return KeepIfRegular(_fsopen(path, "rb", _SH_DENYWR)); }

std::FILE* OpenImageFileWide(const MCU_Update_WideChar* path) {
  return KeepIfRegular(_wfsopen(path, L"rb", _SH_DENYWR));
}

uint64_t RegularFileSize(std::FILE* file) {
  struct _stat64 info {};
  if (_fstat64(_fileno(file), &info) != 0 || (info.st_mode & _S_IFMT) != _S_IFREG) return 0;
  return static_cast<uint64_t>(info.st_size);
}

}  // namespace kelvor::platform
