// Output files on Windows: the wire trace's file.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "../../platform.h"

namespace kelvor::platform {

std::FILE* CreateOutputFile(const char* path) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a symbolic link (or junction) itself,
  // which is then refused, rather than what it points to.
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, path, -1, nullptr, 0);
  std::wstring wide(static_cast<size_t>(length > 0 ? length : 1), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, path, -1, wide.data(), length);
  const HANDLE handle = ::CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    errno = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ENOENT
            : error == ERROR_ACCESS_DENIED                                 ? EACCES
                                                                           : EIO;
    return nullptr;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = ::GetFileInformationByHandle(handle, &info) != 0;
  if (!known || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    ::CloseHandle(handle);
    errno = known ? ELOOP : EIO;
    return nullptr;
  }
  // A disk file is started afresh; a device (NUL, CON) has nothing to cut.
  if (::GetFileType(handle) == FILE_TYPE_DISK && !::SetEndOfFile(handle)) {
    ::CloseHandle(handle);
    errno = EIO;
    return nullptr;
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(handle);
    return nullptr;
  }
  std::FILE* file = ::_fdopen(fd, "wb");
  if (!file) ::_close(fd);
  return file;
}

bool TruncateOutputFile(std::FILE* file, uint64_t size) {
  const int fd = ::_fileno(file);
  if (::GetFileType(reinterpret_cast<HANDLE>(::_get_osfhandle(fd))) != FILE_TYPE_DISK) return false;
  std::clearerr(file);
  if (std::fflush(file) != 0) std::clearerr(file);  // what the disk did not take is given up
  return ::_chsize_s(fd, static_cast<long long>(size)) == 0 && ::_fseeki64(file, static_cast<long long>(size), SEEK_SET) == 0;
}

}  // namespace kelvor::platform
