// Helpers shared by the tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvor::test {

// Fails the whole run loudly if a test outlives its limit, so a hang never stalls CI.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit, std::string what = "test");
  ~Watchdog();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// A temporary directory removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path Write(const std::string& name, const std::vector<uint8_t>& bytes) const;

 private:
  std::filesystem::path path_;
};

// An image of `size` bytes: a boot area of zeros, `version` at 0xFFE0, and
// pseudo-random application bytes in which reserved wire values are common.
std::vector<uint8_t> MakeImage(uint32_t size, const std::string& version = "KV520T01",
                               uint32_t seed = 1);

// Milliseconds since `start` on the steady clock.
inline int64_t ElapsedMs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// Loads `image` and runs the whole update with the read-back check through the
// exports on the connected device: 1, the first failing export's result, or
// -101 when the image does not load.
int32_t VerifiedUpdate(const std::string& image);

}  // namespace kelvor::test
