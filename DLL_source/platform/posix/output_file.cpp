// Output files on POSIX: the wire trace's file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "../../platform.h"

namespace kelvor::platform {

std::FILE* CreateOutputFile(const char* path) {
  // O_NOFOLLOW: a link planted where the file goes must not make us truncate
  // what it points to. O_NONBLOCK: a FIFO without a reader fails (ENXIO) at once.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || (S_ISREG(info.st_mode) && ::ftruncate(fd, 0) != 0) ||
      ::fcntl(fd, F_SETFL, 0) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return nullptr;
  }
  std::FILE* file = ::fdopen(fd, "wb");
  if (!file) ::close(fd);
  return file;
}

bool TruncateOutputFile(std::FILE* file, uint64_t size) {
  struct stat info {};
  const int fd = ::fileno(file);
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
  std::clearerr(file);
  if (std::fflush(file) != 0) std::clearerr(file);  // what the disk did not take is given up
  return ::ftruncate(fd, static_cast<off_t>(size)) == 0 && ::fseeko(file, static_cast<off_t>(size), SEEK_SET) == 0;
}

}  // namespace kelvor::platform
