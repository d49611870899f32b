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

std::string EnvironmentSetting(const char* name) {
  const std::wstring wide_name(name, name + std::char_traits<char>::length(name));
  const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (length == 0) return {};
  std::wstring value(length, L'\0');
  value.resize(::GetEnvironmentVariableW(wide_name.c_str(), value.data(), length));
  if (value.empty()) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, value.data(), static_cast<int>(value.size()), nullptr, 0,
                                         nullptr, nullptr);
  std::string utf8(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, value.data(), static_cast<int>(value.size()), utf8.data(), size, nullptr,
                        nullptr);
  return utf8;
}

}  // namespace kelvor::platform
