/*
 * Implements the shared helpers: a watchdog thread that ends the process when a test overruns, a
 * temporary directory that removes itself, a seeded image generator and a driver that calls the
 * update exports in order.
 */
#include "test_support.h"

#include "Kelvor_MCU_Update.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

namespace kelvor::test {

// thread_ is declared after mutex_, cv_ and done_, so they exist before the thread starts. On
// time-out, _Exit ends the process at once with status 3 and runs no destructors.
Watchdog::Watchdog(std::chrono::seconds limit, std::string what)
    : thread_([this, limit, what] {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
          std::fprintf(stderr, "watchdog: %s still running after %lld s\n", what.c_str(),
                       static_cast<long long>(limit.count()));
          std::fflush(stderr);
          std::_Exit(3);
        }
      }) {}

Watchdog::~Watchdog() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kelvor-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Owner permissions are restored on the top directory first; errors are ignored so the
  // destructor cannot throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::Write(const std::string& name, const std::vector<uint8_t>& bytes) const {
  const auto file = path_ / name;
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return file;
}

std::vector<uint8_t> MakeImage(uint32_t size, const std::string& version, uint32_t seed) {
  std::vector<uint8_t> image(size, 0);
  std::mt19937 random(seed);
  // One r in eight (low three bits zero) becomes 0xF0 to 0xF3, picked by bits 8 and 9, so r =
  // 0x12345678 gives 0xF2; every other byte takes bits 16 to 23.
  for (uint32_t i = 0x10000; i < size; ++i) {
    const uint32_t r = random();
    image[i] = (r & 7) == 0 ? static_cast<uint8_t>(0xF0 + (r >> 8) % 4) : static_cast<uint8_t>(r >> 16);
  }
  for (uint32_t i = 0; i < version.size() && 0xFFE0 + i < size; ++i) image[0xFFE0 + i] = version[i];
  for (uint32_t i = 8; i < 16 && 0xFFE0 + i < size; ++i) image[0xFFE0 + i] = static_cast<uint8_t>(0xF0 + i % 4);
  return image;
}

int32_t VerifiedUpdate(const std::string& image) {
  // Each stage runs only while every stage before it returned 1, so r ends as the first result
  // other than 1.
  if (MCU_Update_LoadBinFile(image.c_str(), nullptr, 0) != 1) return -101;
  int32_t percent = 0;
  int32_t r = MCU_Update_EnterUpdateModeAndEraseFlash();
  if (r == 1) r = MCU_Update_Start();
  while (r == 1 && MCU_Update_IsUpdateFinish(&percent) != 1) r = MCU_Update_DoUpdate();
  if (r == 1) r = MCU_Update_Check_Start();
  while (r == 1 && MCU_Update_IsCheckFinish(&percent) != 1) r = MCU_Update_DoCheck();
  if (r == 1) r = MCU_Update_Finish();
  if (r == 1) r = MCU_Update_Reboot();
  return r;
}

}  // namespace kelvor::test
