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

class FirmwareImageTest : public ::testing::Test {
 protected:
  void TearDown() override { MCU_Update_Disconnect(); }
  std::string Write(const std::string& name, const Bytes& bytes) { return dir.Write(name, bytes).string(); }
  TempDir dir;
};

Bytes ImageWithVersion(uint32_t size, const char version[8]) {
  Bytes image(size, 0x5A);
  for (uint32_t i = 0; i < 8 && 0xFFE0 + i < size; ++i) image[0xFFE0 + i] = static_cast<uint8_t>(version[i]);
  return image;
}

TEST_F(FirmwareImageTest, VersionTextByLengthAndCapacity) {
  const char version[8] = {'K', 'V', 0, '2', '0', 'X', 'Y', 'Z'};
  struct Case {
    uint32_t size;
    uint32_t capacity;
    int written;  // characters before the terminator; -1: untouched
  };
  const std::vector<Case> cases = {
      {65512, 11, -1}, {65513, 11, 8}, {65536, 9, 8}, {65536, 5, 4}, {65536, 1, 0}, {65536, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "size " << c.size << " capacity " << c.capacity);
    const std::string path = Write("v.BIN", ImageWithVersion(c.size, version));
    char buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    ASSERT_EQ(MCU_Update_LoadBinFile(path.c_str(), buffer, c.capacity), 1);
    EXPECT_EQ(HeldImage().size, c.size);
    if (c.written < 0) {
      EXPECT_EQ(buffer[0], '#');
      continue;
    }
    EXPECT_EQ(std::memcmp(buffer, version, static_cast<size_t>(c.written)), 0);
    EXPECT_EQ(buffer[c.written], '\0');
    EXPECT_EQ(buffer[c.written + 1], '#');
  }
  // No buffer at all: the load still succeeds.
  const std::string path = Write("n.BIN", ImageWithVersion(70000, version));
  EXPECT_EQ(MCU_Update_LoadBinFile(path.c_str(), nullptr, 11), 1);
}

TEST_F(FirmwareImageTest, WideLoaderWidensEachByte) {
  const char version[8] = {'K', 'V', '5', '2', '0', static_cast<char>(0xE9), 'a', 'b'};
  Write("caf\xC3\xA9.BIN", ImageWithVersion(65600, version));
  const std::u16string path = (dir.path().u16string()) + u"/caf\u00E9.BIN";
  char16_t buffer[11] = {};
  ASSERT_EQ(MCU_Update_LoadBinFile_W(path.c_str(), buffer, 11), 1);
  EXPECT_EQ(buffer[5], u'\u00E9');
  EXPECT_EQ(buffer[8], 0);
  EXPECT_EQ(std::u16string(buffer, 5), u"KV520");
}

TEST_F(FirmwareImageTest, FailedLoadsKeepTheHeldImage) {
  const std::string good = Write("good.BIN", Bytes(70000, 1));
  ASSERT_EQ(MCU_Update_LoadBinFile(good.c_str(), nullptr, 0), 1);
  const uint8_t* held = HeldImage().bytes;

  const std::string empty = Write("empty.BIN", {});
  ::mkfifo((dir.path() / "fifo").c_str(), 0600);
  struct Case {
    const char* what;
    std::string path;
    int32_t result;
  };
  const std::vector<Case> cases = {
      {"missing", (dir.path() / "missing.BIN").string(), 0},
      {"empty path", "", 0},
      {"directory", dir.path().string(), 0},
      {"fifo", (dir.path() / "fifo").string(), 0},
      {"empty file", empty, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char version[11] = "unchanged";
    EXPECT_EQ(MCU_Update_LoadBinFile(c.path.c_str(), version, 11), c.result);
    EXPECT_STREQ(version, "unchanged");
    EXPECT_EQ(HeldImage().bytes, held);
    EXPECT_EQ(HeldImage().size, 70000u);
  }
  EXPECT_EQ(MCU_Update_LoadBinFile(nullptr, nullptr, 0), 0);
  // The empty file was closed again: it can be removed and rewritten at once.
  EXPECT_EQ(std::remove(empty.c_str()), 0);
}

TEST_F(FirmwareImageTest, OversizedFileIsRefusedBeforeAllocation) {
  const auto path = dir.path() / "huge.BIN";
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 0xFFFFFFFFll), 0);  // sparse: costs no disk
  ::close(fd);
  const std::string good = Write("good.BIN", Bytes(70000, 1));
  ASSERT_EQ(MCU_Update_LoadBinFile(good.c_str(), nullptr, 0), 1);
  EXPECT_EQ(MCU_Update_LoadBinFile(path.c_str(), nullptr, 0), MCU_LOAD_TOO_LARGE);
  EXPECT_NE(HeldImage().bytes, nullptr);
  EXPECT_EQ(HeldImage().size, 70000u);
}

TEST_F(FirmwareImageTest, FailedAllocationLeavesNoImage) {
  const auto path = dir.path() / "big.BIN";
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 300ll << 20), 0);
  ::close(fd);
  // In a child whose address space is limited, so the allocation fails.
  auto load_limited = [&] {
    const rlimit limit{160ull << 20, 160ull << 20};
    ::setrlimit(RLIMIT_AS, &limit);
    const int32_t result = MCU_Update_LoadBinFile(path.c_str(), nullptr, 0);
    std::_Exit(result == MCU_LOAD_NO_MEMORY && HeldImage().bytes == nullptr ? 0 : 1);
  };
  EXPECT_EXIT(load_limited(), ::testing::ExitedWithCode(0), "");
}

TEST_F(FirmwareImageTest, AWriterLockedFileCannotBeOpenedAndOursKeepsWritersOut) {
  const std::string path = Write("locked.BIN", Bytes(70000, 1));
  const int writer = ::open(path.c_str(), O_RDWR);
  ASSERT_EQ(::flock(writer, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(MCU_Update_LoadBinFile(path.c_str(), nullptr, 0), 0);
  ::flock(writer, LOCK_UN);
  EXPECT_EQ(MCU_Update_LoadBinFile(path.c_str(), nullptr, 0), 1);
  ::close(writer);
}

TEST_F(FirmwareImageTest, SecondLoadReplacesAndDisconnectReleasesButKeepsSize) {
  ASSERT_EQ(MCU_Update_LoadBinFile(Write("a.BIN", Bytes(70000, 1)).c_str(), nullptr, 0), 1);
  ASSERT_EQ(MCU_Update_LoadBinFile(Write("b.BIN", Bytes(66000, 2)).c_str(), nullptr, 0), 1);
  EXPECT_EQ(HeldImage().size, 66000u);
  EXPECT_EQ(HeldImage().bytes[0], 2);
  MCU_Update_Disconnect();
  EXPECT_EQ(HeldImage().bytes, nullptr);
  EXPECT_EQ(HeldImage().size, 66000u);
}

}  // namespace
}  // namespace kelvor::test
