// Image files and advisory locks: only a writer's lock keeps an image out. A
// file system that cannot lock at all (NFS without a lock service) must not
// make a readable image unloadable. This executable puts its own flock() in
// front of the C library's, so that each errno can be played.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <atomic>
#include <cerrno>

#include "Kelvor_MCU_Update.h"
#include "test_support.h"

namespace {
std::atomic<int> g_flock_errno{0};  // 0: the real flock
}  // namespace

extern "C" int flock(int fd, int operation) {
  if (const int forced = g_flock_errno.load()) {
    errno = forced;
    return -1;
  }
  using Flock = int (*)(int, int);
  static const Flock real = reinterpret_cast<Flock>(::dlsym(RTLD_NEXT, "flock"));
  return real(fd, operation);
}

namespace kelvor::test {
namespace {

TEST(ImageLock, OnlyAWriterLockRefusesTheImage) {
  TempDir dir;
  const std::string path = dir.Write("image.BIN", std::vector<uint8_t>(70000, 0x5A)).string();
  struct Case {
    const char* name;
    int flock_errno;
    int32_t result;
  };
  const Case cases[] = {
      {"a writer holds the lock", EWOULDBLOCK, MCU_LOAD_CANNOT_OPEN},
      {"no lock service (NFS)", ENOLCK, MCU_LOAD_OK},
      {"locking not supported", EOPNOTSUPP, MCU_LOAD_OK},
      {"interrupted", EINTR, MCU_LOAD_OK},
  };
  for (const Case& c : cases) {
    g_flock_errno = c.flock_errno;
    EXPECT_EQ(MCU_Update_LoadBinFile(path.c_str(), nullptr, 0), c.result) << c.name;
    g_flock_errno = 0;
  }
  MCU_Update_Disconnect();
}

}  // namespace
}  // namespace kelvor::test
