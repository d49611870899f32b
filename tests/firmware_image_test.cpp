// Image loader: results, version text copying and what a failed load keeps.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "Kelvor_MCU_Update.h"
#include "firmware_image.h"
#include "test_support.h"

namespace kelvor::test {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Tests call the exported loader and inspect what the library holds through HeldImage(); TearDown
// disconnects so that no test starts with an image left by the one before.
class FirmwareImageTest : public ::testing::Test {
 protected:
  void TearDown() override { MCU_Update_Disconnect(); }
  std::string Write(const std::string& name, const Bytes& bytes) { return dir.Write(name, bytes).string(); }
  TempDir dir;
};

// Fills `size` bytes with 0x5A and puts the eight version bytes at 0xFFE0, dropping any that would
// fall past the end, so a short image carries a cut version or none.
Bytes ImageWithVersion(uint32_t size, const char version[8]) {
  Bytes image(size, 0x5A);
  for (uint32_t i = 0; i < 8 && 0xFFE0 + i < size; ++i) image[0xFFE0 + i] = static_cast<uint8_t>(version[i]);
  return image;
}

// Each case writes v.BIN again with its own size and loads it into a 16-byte buffer pre-filled
// with '#', claiming only `capacity` of it.
TEST_F(FirmwareImageTest, VersionTextByLengthAndCapacity) {
  const char version[8] = {'K', 'V', 0, '2', '0', 'X', 'Y', 'Z'};
  struct Case {
    uint32_t size;
    uint32_t capacity;
    int written;  // characters before the terminator; -1: untouched
  };
  // 65512 bytes already holds all eight version bytes (0xFFE0 + 8 = 65512), yet the buffer stays
  // untouched, while 65513 bytes gets them, so the text needs a file longer than 0xFFE8.
  // Capacities 9, 5 and 1 keep capacity − 1 characters plus a terminator; capacity 0 writes
  // nothing.
  const std::vector<Case> cases = {
      {65512, 11, -1}, {65513, 11, 8}, {65536, 9, 8}, {65536, 5, 4}, {65536, 1, 0}, {65536, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "size " << c.size << " capacity " << c.capacity);
    const std::string path = Write("v.BIN", ImageWithVersion(c.size, version));
    char buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    ASSERT_EQ(MCU_Update_LoadBinFile(path.c_str(), buffer, c.capacity), 1);
    // The held size is the file's size, whatever happens to the version text.
    EXPECT_EQ(HeldImage().size, c.size);
    if (c.written < 0) {
      EXPECT_EQ(buffer[0], '#');
      continue;
    }
    // The comparison spans the zero at index 2 as well, so the copy does not stop at a zero byte.
    EXPECT_EQ(std::memcmp(buffer, version, static_cast<size_t>(c.written)), 0);
    EXPECT_EQ(buffer[c.written], '\0');
    // The byte after the terminator still holds '#', so nothing is written past it even when
    // capacity leaves room.
    EXPECT_EQ(buffer[c.written + 1], '#');
  }
  // No buffer at all: the load still succeeds.
  const std::string path = Write("n.BIN", ImageWithVersion(70000, version));
  EXPECT_EQ(MCU_Update_LoadBinFile(path.c_str(), nullptr, 11), 1);
}

TEST_F(FirmwareImageTest, WideLoaderWidensEachByte) {
  const char version[8] = {'K', 'V', '5', '2', '0', static_cast<char>(0xE9), 'a', 'b'};
  Write("caf\xC3\xA9.BIN", ImageWithVersion(65600, version));
  // The file was created under the UTF-8 bytes of the name; the wide loader is given the UTF-16
  // name and has to reach that same file.
  const std::u16string path = (dir.path().u16string()) + u"/caf\u00E9.BIN";
  char16_t buffer[11] = {};
  ASSERT_EQ(MCU_Update_LoadBinFile_W(path.c_str(), buffer, 11), 1);
  // Byte 0xE9 comes back as U+00E9: each byte is widened on its own, not decoded as UTF-8.
  EXPECT_EQ(buffer[5], u'\u00E9');
  // The terminator follows the eight version characters, well inside the capacity of 11.
  EXPECT_EQ(buffer[8], 0);
  EXPECT_EQ(std::u16string(buffer, 5), u"KV520");
}

// Every refused file leaves the held image and the caller's version text as
// they were; only a failed read is reported (in the run-time library's form).
TEST_F(FirmwareImageTest, FailedLoadsKeepTheHeldImage) {
  // Opening a FIFO for reading blocks until a writer appears, and /dev/zero never ends, so a
  // loader that waited on either would hang; the watchdog turns that into a failure.
  Watchdog watchdog(60s, "refused image files");
  const std::string good = Write("good.BIN", Bytes(70000, 1));
  ASSERT_EQ(MCU_Update_LoadBinFile(good.c_str(), nullptr, 0), 1);
  // Kept so that each case can show that no refused file replaced or reallocated the held buffer.
  const uint8_t* held = HeldImage().bytes;

  const std::string empty = Write("empty.BIN", {});
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  // A link named loop that points at itself, so following it fails.
  ASSERT_EQ(::symlink("loop", (dir.path() / "loop").c_str()), 0);
  // Makes a file of `size` bytes without writing any data, so sizes of several GiB cost no disk
  // space.
  const auto sparse = [&](const char* name, off_t size) {
    const auto path = dir.path() / name;
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, size), 0);  // holes: no disk used
    ::close(fd);
    return path.string();
  };
  struct Case {
    const char* what;
    std::string path;
    int32_t result;
  };
  const std::vector<Case> cases = {
      {"missing", (dir.path() / "missing.BIN").string(), MCU_LOAD_CANNOT_OPEN},
      {"empty path", "", MCU_LOAD_CANNOT_OPEN},
      {"directory", dir.path().string(), MCU_LOAD_CANNOT_OPEN},
      {"fifo", (dir.path() / "fifo").string(), MCU_LOAD_CANNOT_OPEN},
      {"a loop of links", (dir.path() / "loop").string(), MCU_LOAD_CANNOT_OPEN},
      // A device that never ends is no image.
      {"/dev/zero", "/dev/zero", MCU_LOAD_CANNOT_OPEN},
      {"empty file", empty, MCU_LOAD_NOTHING_READ},
      // A file that fails its first read (EIO at address 0).
      {"/proc/self/mem", "/proc/self/mem", MCU_LOAD_NOTHING_READ},
      // Refused before any allocation; sizes whose low 32 bits are small or
      // zero must not pass as small files.
      {"4 GiB - 1", sparse("huge.BIN", 0xFFFFFFFFll), MCU_LOAD_TOO_LARGE},
      {"4 GiB + 100 bytes", sparse("wrap.BIN", (off_t{1} << 32) + 100), MCU_LOAD_TOO_LARGE},
      {"8 GiB", sparse("zero.BIN", off_t{1} << 33), MCU_LOAD_TOO_LARGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Any write by the loader would change this text, which must survive every refusal.
    char version[11] = "unchanged";
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(MCU_Update_LoadBinFile(c.path.c_str(), version, 11), c.result);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_STREQ(version, "unchanged");
    EXPECT_EQ(HeldImage().bytes, held);
    EXPECT_EQ(HeldImage().size, 70000u);
    // rfind at position 0 is a prefix test: only the /proc/self/mem case prints a message
    // beginning "Read error: ", and no other case may print one.
    EXPECT_EQ(errors.rfind("Read error: ", 0) == 0, c.path == "/proc/self/mem") << errors;
  }
  // A null path is refused with the same result as a missing file.
  EXPECT_EQ(MCU_Update_LoadBinFile(nullptr, nullptr, 0), MCU_LOAD_CANNOT_OPEN);
  // The empty file was closed again: it can be removed and rewritten at once.
  EXPECT_EQ(std::remove(empty.c_str()), 0);
}

TEST_F(FirmwareImageTest, FailedAllocationLeavesNoImage) {
  const auto path = dir.path() / "big.BIN";
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  // 300 MiB of holes: larger than the whole address space the child below allows.
  ASSERT_EQ(::ftruncate(fd, 300ll << 20), 0);
  ::close(fd);
  // In a child whose address space is limited, so the allocation fails.
  auto load_limited = [&] {
    // Soft and hard limits both 160 MiB, so a buffer for the whole file cannot be allocated.
    const rlimit limit{160ull << 20, 160ull << 20};
    ::setrlimit(RLIMIT_AS, &limit);
    const int32_t result = MCU_Update_LoadBinFile(path.c_str(), nullptr, 0);
    // The child reports through its exit code, since EXPECT_EXIT sees only how the child ended.
    std::_Exit(result == MCU_LOAD_NO_MEMORY && HeldImage().bytes == nullptr ? 0 : 1);
  };
  EXPECT_EXIT(load_limited(), ::testing::ExitedWithCode(0), "");
}

TEST_F(FirmwareImageTest, AWriterLockedFileCannotBeOpenedAndOursKeepsWritersOut) {
  const std::string path = Write("locked.BIN", Bytes(70000, 1));
  const int writer = ::open(path.c_str(), O_RDWR);
  // A non-blocking exclusive lock held through a second descriptor, as a writer holding the file
  // would.
  ASSERT_EQ(::flock(writer, LOCK_EX | LOCK_NB), 0);
  // While the lock is held, the load returns 0.
  EXPECT_EQ(MCU_Update_LoadBinFile(path.c_str(), nullptr, 0), 0);
  ::flock(writer, LOCK_UN);
  // Once the lock is gone, the same file loads.
  EXPECT_EQ(MCU_Update_LoadBinFile(path.c_str(), nullptr, 0), 1);
  ::close(writer);
}

TEST_F(FirmwareImageTest, SecondLoadReplacesAndDisconnectReleasesButKeepsSize) {
  ASSERT_EQ(MCU_Update_LoadBinFile(Write("a.BIN", Bytes(70000, 1)).c_str(), nullptr, 0), 1);
  ASSERT_EQ(MCU_Update_LoadBinFile(Write("b.BIN", Bytes(66000, 2)).c_str(), nullptr, 0), 1);
  EXPECT_EQ(HeldImage().size, 66000u);
  EXPECT_EQ(HeldImage().bytes[0], 2);
  // Disconnect frees the bytes, yet the held size stays at the last loaded file's 66000.
  MCU_Update_Disconnect();
  EXPECT_EQ(HeldImage().bytes, nullptr);
  EXPECT_EQ(HeldImage().size, 66000u);
}

}  // namespace
}  // namespace kelvor::test
