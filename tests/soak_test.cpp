// Many connections and whole updates in one process, against the virtual device
// on a pseudo-terminal: afterwards the process holds no more file descriptors,
// threads or heap than before. (Under AddressSanitizer the heap is left to
// LeakSanitizer, which checks at exit.)
#include <dirent.h>
#include <malloc.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>

#include "Kelvor_MCU_Update.h"
#include "frames.h"
#include "platform.h"
#include "protocol.h"
#include "pty_device.h"
#include "test_clocks.h"
#include "test_support.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KELVOR_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KELVOR_SANITIZED 1
#endif
#endif

namespace kelvor::test {
namespace {

using namespace std::chrono_literals;

size_t Entries(const char* directory) {
  size_t count = 0;
  if (DIR* dir = ::opendir(directory)) {
    while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
  }
  return count;
}

// The count once it has stopped changing: a thread that has just been joined
// (a descriptor just closed) can stay listed for a moment, and a count taken
// then is one too many.
size_t SettledEntries(const char* directory) {
  size_t count = Entries(directory);
  for (int same = 0, round = 0; same < 5 && round < 500; ++round) {
    std::this_thread::sleep_for(10ms);
    const size_t now = Entries(directory);
    same = now == count ? same + 1 : 0;
    count = now;
  }
  return count;
}

// The real port, whose idle wait for input is cut short: it only sets how soon
// a stop is noticed, and a thousand stops at 50 ms each would take a minute.
class QuickStopPort final : public platform::SerialPort {
 public:
  explicit QuickStopPort(std::unique_ptr<platform::SerialPort> port) : port_(std::move(port)) {}
  bool ConfigureLine() override { return port_->ConfigureLine(); }
  bool ConfigureTimeouts() override { return port_->ConfigureTimeouts(); }
  void Purge() override { port_->Purge(); }
  bool WaitingInput(uint32_t& count) override { return port_->WaitingInput(count); }
  void WaitForInput(uint32_t max_ms) override { port_->WaitForInput(std::min<uint32_t>(max_ms, 2)); }
  platform::ReadStatus ReadByte(uint8_t& byte) override { return port_->ReadByte(byte); }
  bool Write(const uint8_t* data, uint32_t length) override { return port_->Write(data, length); }

 private:
  std::unique_ptr<platform::SerialPort> port_;
};

int32_t WholeUpdate(const std::string& image) {
  if (MCU_Update_Connect() != 1) return -100;
  const int32_t r = VerifiedUpdate(image);
  MCU_Update_Disconnect();
  return r;
}

TEST(Soak, ConnectionsAndUpdatesLeakNothing) {
  Watchdog watchdog(170s, "soak");
  sim::PtyOptions options;
  options.device.enter_delay = 0ms;  // update mode at once: the library's pause is short here
  options.device.flash_size = 128 * 1024;
  sim::PtyDevice device(options);
  setenv("KELVOR_MCU_PORT", device.port_path().c_str(), 1);
  platform::SetPortOpener([](const char* name) -> std::unique_ptr<platform::SerialPort> {
    auto port = platform::OpenNamedPort(name);
    return port ? std::make_unique<QuickStopPort>(std::move(port)) : nullptr;
  });
  // Pauses pass at once; probe windows and reply waits last ten times longer,
  // so that no reply is given up on a loaded machine.
  QuickPauseClock clock(10, 1000);
  ClockOverride use(clock);
  TempDir dir;
  const Bytes image = MakeImage(65536 + 700);  // two blocks, the second short
  const std::string path = dir.Write("small.BIN", image).string();

  // Once before counting, so that whatever is made on first use exists already.
  ASSERT_EQ(WholeUpdate(path), 1);
  device.device().ClearRequests();
  const size_t fds = SettledEntries("/proc/self/fd");
  const size_t threads = SettledEntries("/proc/self/task");
  const size_t heap = mallinfo2().uordblks;

  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(MCU_Update_Connect(), 1) << "connection " << i;
    MCU_Update_Disconnect();
    device.device().ClearRequests();  // the device's own log is not the library's memory
  }
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(WholeUpdate(path), 1) << "update " << i;
    device.device().ClearRequests();
  }

  EXPECT_EQ(SettledEntries("/proc/self/fd"), fds) << "file descriptors";
  EXPECT_EQ(SettledEntries("/proc/self/task"), threads) << "threads";
#ifndef KELVOR_SANITIZED
  const auto grown = static_cast<long long>(mallinfo2().uordblks) - static_cast<long long>(heap);
  EXPECT_LT(grown, 16 * 1024) << "heap bytes grown over 1200 connections and 200 image loads";
#else
  (void)heap;
#endif
  const auto flash = device.Flash();
  EXPECT_TRUE(std::equal(image.begin() + APP_IMAGE_OFFSET, image.end(), flash.begin() + APP_IMAGE_OFFSET));

  platform::SetPortOpener(nullptr);
  unsetenv("KELVOR_MCU_PORT");
}

}  // namespace
}  // namespace kelvor::test
