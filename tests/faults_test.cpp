// Faults on the line and at the library's front, against the real library and
// the virtual device on a pseudo-terminal: each fault makes the update fail
// where it should (or not at all), and nothing is lost: the update run again
// leaves the device's flash equal to the image.
//
// The library's fixed pauses and reply waits run ten times faster on a scaled
// clock, except where a test says it needs real time.
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <new>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "Kelvor_MCU_Update.h"
#include "command_exchange.h"
#include "firmware_image.h"
#include "frames.h"
#include "protocol.h"
#include "pty_device.h"
#include "test_clocks.h"
#include "test_support.h"

// Live heap bytes of this process, counted at every new and delete. Unlike the
// resident size, it holds still whatever the allocator, the sanitizers or the
// machine's load do with freed pages: a growth means somebody keeps memory.
namespace {
std::atomic<int64_t> g_live_heap_bytes{0};

void* CountedAllocation(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  g_live_heap_bytes += static_cast<int64_t>(::malloc_usable_size(p));
  return p;
}

void CountedRelease(void* p) noexcept {
  if (!p) return;
  g_live_heap_bytes -= static_cast<int64_t>(::malloc_usable_size(p));
  std::free(p);
}

int64_t LiveHeapBytes() { return g_live_heap_bytes.load(); }
}  // namespace

void* operator new(std::size_t size) { return CountedAllocation(size); }
void* operator new[](std::size_t size) { return CountedAllocation(size); }
void operator delete(void* p) noexcept { CountedRelease(p); }
void operator delete[](void* p) noexcept { CountedRelease(p); }
void operator delete(void* p, std::size_t) noexcept { CountedRelease(p); }
void operator delete[](void* p, std::size_t) noexcept { CountedRelease(p); }

namespace kelvor::test {
namespace {

using namespace std::chrono_literals;
using sim::Fault;
using sim::FaultKind;

constexpr uint32_t kImageSize = 65536 + 4 * 512 + 100;  // five blocks, the last one short

// Where an update run stopped: the step that failed and its result, or "done".
struct Outcome {
  std::string step;
  int32_t result = 1;
  bool operator==(const Outcome&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Outcome& o) { return os << o.step << " " << o.result; }
const Outcome kDone{"done", 1};

// The whole update, as the window runs it: enter and erase, write, check,
// finish and restart. `during_writes` runs after the second block.
Outcome RunUpdate(const std::function<void()>& during_writes = {}) {
  if (const int32_t r = MCU_Update_EnterUpdateModeAndEraseFlash(); r != 1) return {"enter", r};
  if (const int32_t r = MCU_Update_Start(); r != 1) return {"start", r};
  int32_t percent = 0;
  int blocks = 0;
  do {
    if (const int32_t r = MCU_Update_DoUpdate(); r != 1) return {"write", r};
    if (++blocks == 2 && during_writes) during_writes();
  } while (MCU_Update_IsUpdateFinish(&percent) != 1);
  if (const int32_t r = MCU_Update_Check_Start(); r != 1) return {"check start", r};
  do {
    if (const int32_t r = MCU_Update_DoCheck(); r != 1) return {"check", r};
  } while (MCU_Update_IsCheckFinish(&percent) != 1);
  if (const int32_t r = MCU_Update_Finish(); r != 1) return {"finish", r};
  if (const int32_t r = MCU_Update_Reboot(); r != 1) return {"reboot", r};
  return kDone;
}


// The library connected to a virtual device behind a link that stands for the
// port, with the image loaded.
class DeviceFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    link_ = (dir_.path() / "port").string();
    setenv("KELVOR_MCU_PORT", link_.c_str(), 1);
    image_ = MakeImage(kImageSize);
    image_path_ = dir_.Write("image.BIN", image_).string();
    clock_.emplace(fast_);
  }
  void TearDown() override {
    MCU_Update_Disconnect();
    device_.reset();
    clock_.reset();
    unsetenv("KELVOR_MCU_PORT");
  }

  // A new device (the old one gone), the library connected to it, the image loaded.
  void Plug(uint8_t mode) {
    MCU_Update_Disconnect();
    device_.reset();
    sim::PtyOptions options;
    options.device.mode = mode;
    options.device.flash_size = 256 * 1024;
    options.link_path = link_;
    device_ = std::make_unique<sim::PtyDevice>(options);
    ASSERT_EQ(MCU_Update_Connect(), 1);
    ASSERT_EQ(MCU_Update_LoadBinFile(image_path_.c_str(), nullptr, 0), 1);
  }

  void RealTime() { clock_.reset(); }

  void ExpectFlashEqualsImage() {
    const auto flash = device_->Flash();
    EXPECT_TRUE(std::equal(image_.begin() + APP_IMAGE_OFFSET, image_.end(), flash.begin() + APP_IMAGE_OFFSET))
        << "application part differs";
    EXPECT_TRUE(std::equal(image_.begin() + INFO_BLOCK_OFFSET, image_.begin() + INFO_BLOCK_OFFSET + INFO_BLOCK_LENGTH,
                           flash.begin() + INFO_BLOCK_OFFSET))
        << "info block differs";
  }

  // Runs the update again without faults: it completes and the flash holds the image.
  void ExpectNothingLost() {
    device_->ClearFaults();
    EXPECT_EQ(RunUpdate(), kDone) << "the update after the fault";
    ExpectFlashEqualsImage();
  }

  Watchdog watchdog_{std::chrono::seconds(150), "device fault test"};
  TempDir dir_;
  std::string link_;
  Bytes image_;
  std::string image_path_;
  // Pauses pass at once; reply waits keep their length, so that a reply that
  // comes is never given up on a loaded machine.
  QuickPauseClock fast_;
  std::optional<ClockOverride> clock_;
  std::unique_ptr<sim::PtyDevice> device_;
};

// One scripted fault, where the update stops because of it, and the rerun.
struct FaultCase {
  const char* name;
  uint8_t mode;  // the device's mode when the update starts
  std::function<void(sim::PtyDevice&)> arm;
  std::function<void(sim::PtyDevice&)> during_writes;  // after the second block, or nothing
  Outcome expected;
};
std::ostream& operator<<(std::ostream& os, const FaultCase& c) { return os << c.name; }

auto Once(uint8_t group, uint8_t command, FaultKind kind, std::optional<uint32_t> arg = {}) {
  return [=](sim::PtyDevice& d) { d.SetFault(group, command, Fault{.kind = kind, .arg = arg, .count = 1}); };
}
auto Always(uint8_t group, uint8_t command, FaultKind kind, std::optional<uint32_t> arg = {}) {
  return [=](sim::PtyDevice& d) { d.SetFault(group, command, Fault{.kind = kind, .arg = arg, .count = sim::kAlways}); };
}

const FaultCase kFaultCases[] = {
    // Replies lost or spoilt on the line: the waiting step times out with its own result.
    {"write_reply_dropped", MODE_UPDATE, Once(GROUP_BOOT, BOOT_WRITE, FaultKind::NoReply), {}, {"write", -23}},
    {"erase_reply_dropped", MODE_UPDATE, Once(GROUP_BOOT, BOOT_ERASE, FaultKind::NoReply), {}, {"enter", -22}},
    {"status_reply_dropped", MODE_UPDATE, Once(GROUP_INFO, INFO_GET_STATUS, FaultKind::NoReply), {}, {"finish", -2}},
    {"write_reply_bad_crc", MODE_UPDATE, Once(GROUP_BOOT, BOOT_WRITE, FaultKind::BadCrc), {}, {"write", -23}},
    {"read_reply_bad_crc", MODE_UPDATE, Once(GROUP_INFO, INFO_READ_FLASH, FaultKind::BadCrc), {}, {"check", -25}},
    {"read_reply_bad_escape", MODE_UPDATE, Once(GROUP_INFO, INFO_READ_FLASH, FaultKind::BadEscape), {}, {"check", -25}},
    {"finish_reply_bad_escape", MODE_UPDATE, Once(GROUP_BOOT, BOOT_FINISH, FaultKind::BadEscape), {}, {"finish", -1}},
    {"mode_reply_too_long", MODE_UPDATE, Once(GROUP_INFO, INFO_GET_MODE, FaultKind::WrongLength), {}, {"enter", -1}},
    // Noise the receiver must see past: the update goes through.
    {"garbage_before_every_write_reply", MODE_UPDATE, Always(GROUP_BOOT, BOOT_WRITE, FaultKind::Garbage, 5000), {}, kDone},
    {"stray_delimiters_before_a_reply", MODE_UPDATE,
     [](sim::PtyDevice& d) {
       // A lone end, an empty frame, and a frame cut off by the reply's own start.
       d.device().Inject({FRAME_END, FRAME_START, FRAME_END, FRAME_ESCAPE, FRAME_START, 0xAA, 0xBB, FRAME_ESCAPE});
     },
     {}, kDone},
    {"every_write_reply_twice", MODE_UPDATE, Always(GROUP_BOOT, BOOT_WRITE, FaultKind::Duplicate), {}, kDone},
    // Status bytes other than 1.
    {"write_status_2", MODE_UPDATE, Once(GROUP_BOOT, BOOT_WRITE, FaultKind::Status, 2), {}, {"write", -23}},
    {"write_status_ff", MODE_UPDATE, Once(GROUP_BOOT, BOOT_WRITE, FaultKind::Status, 0xFF), {}, {"write", -23}},
    {"enter_status_0", MODE_APPLICATION, Once(GROUP_BOOT, BOOT_ENTER, FaultKind::Status, 0), {}, {"enter", -21}},
    {"unknown_mode_2", MODE_UPDATE, Once(GROUP_INFO, INFO_GET_MODE, FaultKind::Status, 2), {}, {"enter", -24}},
    {"unlock_status_0", MODE_UPDATE, Once(GROUP_BOOT, BOOT_UNLOCK, FaultKind::Status, 0), {}, {"enter", -23}},
    {"erase_status_7", MODE_UPDATE, Once(GROUP_BOOT, BOOT_ERASE, FaultKind::Status, 7), {}, {"enter", -22}},
    {"finish_status_0", MODE_UPDATE, Once(GROUP_BOOT, BOOT_FINISH, FaultKind::Status, 0), {}, {"finish", -1}},
    {"reboot_status_3", MODE_UPDATE, Once(GROUP_BOOT, BOOT_REBOOT, FaultKind::Status, 3), {}, {"reboot", 0}},
    // The status query's byte is not judged.
    {"status_query_answers_0x99", MODE_UPDATE, Once(GROUP_INFO, INFO_GET_STATUS, FaultKind::Status, 0x99), {}, kDone},
    // A restart between two blocks: back in application mode, the writes are refused.
    {"device_reset_during_writes", MODE_UPDATE, {}, [](sim::PtyDevice& d) { d.device().Reset(); }, {"write", -23}},
};

class ScriptedFault : public DeviceFaults, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ScriptedFault, FailsWhereItShouldAndTheRerunCompletes) {
  const FaultCase& c = GetParam();
  Plug(c.mode);
  if (c.arm) c.arm(*device_);
  const Outcome outcome = RunUpdate([&] {
    if (c.during_writes) c.during_writes(*device_);
  });
  EXPECT_EQ(outcome, c.expected);
  ExpectNothingLost();
}

INSTANTIATE_TEST_SUITE_P(Table, ScriptedFault, ::testing::ValuesIn(kFaultCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The reply wait is 2 s of real time: a reply 1 s late is taken; one 3 s late
// is not, nor by the next exchange of the same command once it has arrived.
// Each margin is a whole second, which no load delays a thread by; the wait's
// exact length is pinned on a scaled clock (command_exchange_test).
TEST_F(DeviceFaults, LateRepliesAroundTheTwoSecondWait) {
  RealTime();
  Plug(MODE_UPDATE);
  ASSERT_EQ(MCU_Update_EnterUpdateModeAndEraseFlash(), 1);
  ASSERT_EQ(MCU_Update_Start(), 1);

  device_->SetFault(GROUP_BOOT, BOOT_WRITE, Fault{.kind = FaultKind::Delay, .arg = 1000, .count = 1});
  EXPECT_EQ(MCU_Update_DoUpdate(), 1) << "a reply 1 s late is taken";

  // 3 s late, and a 2 that would fail the write if anyone took it.
  device_->SetFault(GROUP_BOOT, BOOT_WRITE, Fault{.kind = FaultKind::Delay, .arg = 3000, .count = 1});
  device_->SetFault(GROUP_BOOT, BOOT_WRITE, Fault{.kind = FaultKind::Status, .arg = 2, .count = 1});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(MCU_Update_DoUpdate(), -23) << "a reply 3 s late is not taken";
  EXPECT_GE(ElapsedMs(start), 1900) << "it waited for it";
  // Once the late reply has left the device, a reply to another command comes
  // behind it on the line: then the receiver has handed the late one over.
  while (device_->device().NextDue()) std::this_thread::sleep_for(10ms);
  uint8_t status = 0;
  ASSERT_EQ(DefaultExchange().GetStatus(&status), 1);
  EXPECT_EQ(MCU_Update_DoUpdate(), 1) << "the next write took the late 2";
}

// A receiver that meets bytes without end: the request times out, memory stays
// flat however many bytes flow, and after a restart the device is usable again.
TEST_F(DeviceFaults, EndlessBytesWithoutFrameEnd) {
  Plug(MODE_UPDATE);
  ASSERT_EQ(MCU_Update_EnterUpdateModeAndEraseFlash(), 1);
  ASSERT_EQ(MCU_Update_Start(), 1);
  device_->SetFault(GROUP_BOOT, BOOT_WRITE, Fault{.kind = FaultKind::Endless, .arg = std::nullopt, .count = 1});
  EXPECT_EQ(MCU_Update_DoUpdate(), -23);

  auto flowed_past = [&](uint64_t bytes) {
    while (device_->device().endless_sent() < bytes) std::this_thread::sleep_for(5ms);
  };
  flowed_past(1 << 20);
  const int64_t before = LiveHeapBytes();
  flowed_past(5 << 20);  // more than the whole process holds here
  const int64_t after = LiveHeapBytes();
  EXPECT_LT(after - before, 256 << 10) << "live heap bytes grown while 4 MiB streamed in";

  device_->device().Reset();
  ExpectNothingLost();
}

// Replies that come twice: whichever reply an exchange takes, its copy-out is
// one whole block, never a mix of two (the second copy may land while the
// first is being copied out).
TEST_F(DeviceFaults, DuplicatedFlashRepliesNeverTear) {
  Plug(MODE_UPDATE);
  const Bytes a(512, 0x11), b(512, 0xEE);
  device_->device().LoadFlash(APP_FLASH_ADDRESS, a);
  device_->device().LoadFlash(APP_FLASH_ADDRESS + 512, b);
  device_->SetFault(GROUP_INFO, INFO_READ_FLASH,
                    Fault{.kind = FaultKind::Duplicate, .arg = std::nullopt, .count = sim::kAlways});
  for (int i = 0; i < 200; ++i) {
    Bytes got(FLASH_DATA_MAX, 0);
    ASSERT_EQ(DefaultExchange().ReadFlash(APP_FLASH_ADDRESS + 512 * (i % 2), got.data()), 1) << "round " << i;
    const Bytes block(got.begin(), got.begin() + 512);
    ASSERT_TRUE(block == a || block == b) << "torn copy at round " << i;
  }
}

// The device unplugged in the middle of the writes: every export fails at once
// with its own result, Disconnect is prompt, and a device that comes back
// under the same name takes a whole update.
TEST_F(DeviceFaults, UnpluggedMidUpdateAndBack) {
  Plug(MODE_UPDATE);
  ASSERT_EQ(MCU_Update_EnterUpdateModeAndEraseFlash(), 1);
  ASSERT_EQ(MCU_Update_Start(), 1);
  ASSERT_EQ(MCU_Update_DoUpdate(), 1);
  ASSERT_EQ(MCU_Update_DoUpdate(), 1);
  RealTime();  // the limits below are the exports' real time-outs
  device_.reset();

  int32_t percent = -1;
  char version[11] = {};
  const struct {
    const char* name;
    std::function<int32_t()> call;
    int32_t expected;
    int64_t limit_ms;  // the export's time-out (one exchange's, or two probes' for Connect)
  } exports[] = {
      {"EnterUpdateModeAndEraseFlash", MCU_Update_EnterUpdateModeAndEraseFlash, -1, 2000},
      {"DoUpdate", MCU_Update_DoUpdate, -23, 2000},
      {"IsUpdateFinish", [&] { return MCU_Update_IsUpdateFinish(&percent); }, 0, 2000},
      {"Check_Start", MCU_Update_Check_Start, 1, 2000},
      {"DoCheck", MCU_Update_DoCheck, -25, 2000},
      {"IsCheckFinish", [&] { return MCU_Update_IsCheckFinish(&percent); }, 0, 2000},
      {"Finish", MCU_Update_Finish, -3, 2000},
      {"Reboot", MCU_Update_Reboot, 0, 2000},
      {"Start", MCU_Update_Start, 1, 2000},
      {"LoadBinFile", [&] { return MCU_Update_LoadBinFile(image_path_.c_str(), version, sizeof version); }, 1, 2000},
      // The port's name leads nowhere now.
      {"Connect", MCU_Update_Connect, -1, 2400},
  };
  {
    // Ten times slower: an export that waited out its time-out would take 20 s
    // or more, one that fails at once stays far below half of that under any load.
    StretchedClock slow(10);
    ClockOverride use(slow);
    for (const auto& e : exports) {
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(e.call(), e.expected) << e.name;
      EXPECT_LT(ElapsedMs(start), e.limit_ms * 10 / 2) << e.name;
    }
    const auto start = std::chrono::steady_clock::now();
    MCU_Update_Disconnect();
    EXPECT_LT(ElapsedMs(start), 5000) << "Disconnect";
  }

  clock_.emplace(fast_);
  Plug(MODE_APPLICATION);  // back, running its application
  EXPECT_EQ(RunUpdate(), kDone);
  ExpectFlashEqualsImage();
}

// Image files the loader must refuse or take without harm.
class BadImageFile : public ::testing::Test {
 protected:
  void TearDown() override { MCU_Update_Disconnect(); }
  TempDir dir;
};

// A file whose size the system does not know until it is read is read whole.
TEST_F(BadImageFile, SizeUnknownUntilRead) {
  struct stat info {};
  ASSERT_EQ(::stat("/proc/self/status", &info), 0);
  ASSERT_EQ(info.st_size, 0);
  ASSERT_EQ(MCU_Update_LoadBinFile("/proc/self/status", nullptr, 0), 1);
  EXPECT_GT(HeldImage().size, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(HeldImage().bytes), 5), "Name:");
}

// A file its reader may not open. Root may open anything, so the load runs in
// a child that has given up root.
TEST_F(BadImageFile, UnreadableFile) {
  const std::string path = dir.Write("secret.BIN", Bytes(70000, 1)).string();
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  auto load = [&] {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(2);
    std::_Exit(MCU_Update_LoadBinFile(path.c_str(), nullptr, 0) == MCU_LOAD_CANNOT_OPEN && !HeldImage().bytes ? 0 : 1);
  };
  EXPECT_EXIT(load(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kelvor::test
