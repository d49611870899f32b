// The update procedure: cursors, blocks and progress against an in-memory
// device, and a whole update into the virtual device on a pty.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <memory>

#include "Kelvor_MCU_Update.h"
#include "Kelvor_MCU_Update_Ext.h"
#include "fake_device_test.h"
#include "firmware_image.h"
#include "pty_device.h"
#include "test_clocks.h"
#include "update_api.h"

namespace kelvor::test {
namespace {

using namespace std::chrono_literals;

uint32_t ReadLe32At(const Bytes& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// A small device model: enough of the firmware to run the procedure, with a
// switch per command to answer a different status byte.
class UpdateApi : public FakeDeviceTest {
 protected:
  void SetUp() override {
    FakeDeviceTest::SetUp();
    Answer([this](const Request& r) { return Handle(r); });
  }
  void TearDown() override {
    FakeDeviceTest::TearDown();
    unsetenv("KELVOR_MCU_FINISH_SEAL");
  }

  Bytes Handle(const Request& r) {
    if (silent.count({r.group, r.command})) return {};
    auto reply = [&](Bytes data) { return CommandFrame(r.group, r.command, data); };
    auto boot = [&](uint8_t ok) {
      auto it = status_override.find(r.command);
      return reply({it != status_override.end() ? it->second : ok});
    };
    if (r.group == GROUP_INFO) {
      switch (r.command) {
        case INFO_GET_MODE: return reply({mode});
        case INFO_GET_STATUS: return reply({0x42});
        case INFO_READ_FLASH: {
          Bytes data(r.data.begin(), r.data.begin() + 4);
          const uint32_t address = ReadLe32At(r.data, 0);
          for (uint32_t i = 0; i < 512; ++i) data.push_back(flash[address + i]);
          return reply(data);
        }
        default: return reply({1});
      }
    }
    switch (r.command) {
      case BOOT_ENTER:
        mode = 1;
        return boot(1);
      case BOOT_WRITE: {
        const uint32_t address = ReadLe32At(r.data, 0);
        writes.push_back({address, Bytes(r.data.begin() + 8, r.data.end())});
        for (size_t i = 8; i < r.data.size(); ++i) flash[address + static_cast<uint32_t>(i) - 8] = r.data[i];
        return boot(1);
      }
      default: return boot(1);
    }
  }

  void Load(const Bytes& image) {
    const std::string path = dir.Write("image.BIN", image).string();
    ASSERT_EQ(MCU_Update_LoadBinFile(path.c_str(), nullptr, 0), 1);
  }

  struct Write {
    uint32_t address;
    Bytes data;
  };
  uint8_t mode = 1;
  std::map<uint8_t, uint8_t> status_override;
  std::set<std::pair<uint8_t, uint8_t>> silent;
  std::map<uint32_t, uint8_t> flash;
  std::vector<Write> writes;
  TempDir dir;
};

TEST(Progress, TruncatesTowardZero) {
  EXPECT_EQ(ProgressPercent(14848, 25600), 57);
  EXPECT_EQ(ProgressPercent(14848, 51200), 28);
  EXPECT_EQ(ProgressPercent(512, 700), 73);
  EXPECT_EQ(ProgressPercent(0, 1), 0);
}

TEST_F(UpdateApi, LoopsBeforeStartAndWithoutAnApplicationPart) {
  int32_t percent = -1;
  Load(Bytes(65536, 0));
  EXPECT_EQ(MCU_Update_Start(), -1);
  EXPECT_EQ(MCU_Update_Check_Start(), -1);
  EXPECT_EQ(MCU_Update_IsUpdateFinish(&percent), 1);
  EXPECT_EQ(percent, 100);
  EXPECT_EQ(MCU_Update_DoUpdate(), -22);
  EXPECT_EQ(MCU_Update_DoCheck(), -22);
  MCU_Update_Disconnect();
  EXPECT_EQ(MCU_Update_DoUpdate(), -21);
  EXPECT_EQ(MCU_Update_DoCheck(), -21);
  EXPECT_EQ(MCU_Update_Finish(), -3);
}

TEST_F(UpdateApi, BlocksProgressAndAShortLastBlock) {
  struct Case {
    uint32_t app_length;
    std::vector<int32_t> percents;
  };
  for (const Case& c : std::vector<Case>{{1024, {50, 100}}, {700, {73, 100}}}) {
    SCOPED_TRACE(c.app_length);
    writes.clear();
    const Bytes image = MakeImage(65536 + c.app_length);
    Load(image);
    ASSERT_EQ(MCU_Update_Start(), 1);
    for (size_t block = 0; block < c.percents.size(); ++block) {
      ASSERT_EQ(MCU_Update_DoUpdate(), 1);
      int32_t percent = -1;
      EXPECT_EQ(MCU_Update_IsUpdateFinish(&percent), block + 1 == c.percents.size() ? 1 : 0);
      EXPECT_EQ(percent, c.percents[block]);
    }
    EXPECT_EQ(MCU_Update_DoUpdate(), -22);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].address, 0x08010000u);
    EXPECT_EQ(writes[1].address, 0x08010200u);
    const uint32_t tail = c.app_length - 512;
    Bytes expected(image.begin() + 65536 + 512, image.end());
    expected.resize(512, 0);  // the last block is padded with zeros
    EXPECT_EQ(writes[1].data, expected) << "tail " << tail;
    EXPECT_EQ(DefaultUpdater().Write().remaining, 0u);
    EXPECT_EQ(DefaultUpdater().Write().done, c.app_length);

    // The check reads both blocks back and compares only the image's bytes.
    ASSERT_EQ(MCU_Update_Check_Start(), 1);
    ASSERT_EQ(MCU_Update_DoCheck(), 1);
    ASSERT_EQ(MCU_Update_DoCheck(), 1);
    int32_t percent = -1;
    EXPECT_EQ(MCU_Update_IsCheckFinish(&percent), 1);
    EXPECT_EQ(percent, 100);
  }
}

TEST_F(UpdateApi, FailedBlocksAreSentAgainAndMismatchesReadAgain) {
  Load(MakeImage(65536 + 2048));
  ASSERT_EQ(MCU_Update_Start(), 1);
  status_override[BOOT_WRITE] = 0;
  EXPECT_EQ(MCU_Update_DoUpdate(), -23);
  status_override.clear();
  ASSERT_EQ(MCU_Update_DoUpdate(), 1);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].address, writes[1].address);

  ASSERT_EQ(MCU_Update_Check_Start(), 1);
  flash[0x08010000 + 100] ^= 0xFF;
  line.ClearWritten();
  EXPECT_EQ(MCU_Update_DoCheck(), -23);
  EXPECT_EQ(MCU_Update_DoCheck(), -23);
  const auto reads = line.Requests();
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(ReadLe32At(reads[0].data, 0), 0x08010000u);
  EXPECT_EQ(ReadLe32At(reads[1].data, 0), 0x08010000u);
  EXPECT_EQ(ReadLe32At(reads[1].data, 4), 512u);
  silent.insert({GROUP_INFO, INFO_READ_FLASH});
  ScaledClock fast(20);
  ClockOverride use(fast);
  EXPECT_EQ(MCU_Update_DoCheck(), -25);
}

TEST_F(UpdateApi, EnterAndErase) {
  QuickPauseClock fast;  // the 5 s pause lasts 500 ms; replies are waited for in full
  ClockOverride use(fast);
  struct Case {
    const char* what;
    uint8_t mode;
    std::vector<std::pair<uint8_t, uint8_t>> silent;
    std::map<uint8_t, uint8_t> status;
    int32_t result;
    std::vector<uint8_t> commands;  // group << 4 | command, in order
  };
  const std::vector<Case> cases = {
      {"application mode switches first", 0, {}, {}, 1, {0x21, 0x31, 0x21, 0x22, 0x23, 0x32, 0x33}},
      {"update mode skips the switch", 1, {}, {}, 1, {0x21, 0x22, 0x23, 0x32, 0x33}},
      {"another mode", 2, {}, {}, -24, {0x21}},
      {"no mode answer", 1, {{GROUP_INFO, INFO_GET_MODE}}, {}, -1, {0x21}},
      {"enter refused", 0, {}, {{BOOT_ENTER, 0}}, -21, {0x21, 0x31}},
      {"info and id silent do not matter", 1, {{GROUP_INFO, INFO_GET_DEVICE_INFO}, {GROUP_INFO, INFO_GET_ID}},
       {}, 1, {0x21, 0x22, 0x23, 0x32, 0x33}},
      {"unlock refused", 1, {}, {{BOOT_UNLOCK, 2}}, -23, {0x21, 0x22, 0x23, 0x32}},
      {"erase refused", 1, {}, {{BOOT_ERASE, 0xFF}}, -22, {0x21, 0x22, 0x23, 0x32, 0x33}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mode = c.mode;
    silent = {c.silent.begin(), c.silent.end()};
    status_override = c.status;
    line.ClearWritten();
    const uint32_t start = fast.NowMs();
    EXPECT_EQ(MCU_Update_EnterUpdateModeAndEraseFlash(), c.result);
    std::vector<uint8_t> commands;
    for (const Request& r : line.Requests()) commands.push_back(static_cast<uint8_t>(r.group << 4 | r.command));
    EXPECT_EQ(commands, c.commands);
    const uint32_t took = fast.NowMs() - start;
    if (c.commands.size() > 2 && c.commands[1] == 0x31) {
      EXPECT_GE(took, 5000u);
    } else if (c.silent.empty()) {
      EXPECT_LT(took, 4000u);
    }
  }
}

// Records the library's long pauses (100 ms and more) with the number of
// requests sent before each, on top of a clock that keeps them short.
class PauseRecorder final : public platform::Clock {
 public:
  PauseRecorder(platform::Clock& inner, std::function<size_t()> requests_sent)
      : inner_(inner), requests_sent_(std::move(requests_sent)) {}
  uint32_t NowMs() override { return inner_.NowMs(); }
  void SleepMs(uint32_t ms) override {
    if (ms >= 100) {
      std::lock_guard<std::mutex> guard(mutex_);
      pauses_.emplace_back(requests_sent_(), ms);
    }
    inner_.SleepMs(ms);
  }
  std::chrono::microseconds RealSpan(uint32_t ms) override { return inner_.RealSpan(ms); }
  std::vector<std::pair<size_t, uint32_t>> Pauses() {
    std::lock_guard<std::mutex> guard(mutex_);
    return pauses_;
  }

 private:
  platform::Clock& inner_;
  std::function<size_t()> requests_sent_;
  std::mutex mutex_;
  std::vector<std::pair<size_t, uint32_t>> pauses_;
};

// The two fixed pauses, each exactly where the device needs it: 5000 ms right
// after the switch into update mode is acknowledged, 200 ms right after the
// erase; none when the device is in update mode already but the one after
// the erase.
TEST_F(UpdateApi, FixedPausesAfterTheSwitchAndTheErase) {
  QuickPauseClock quick;
  for (const uint8_t start_mode : {uint8_t{0}, uint8_t{1}}) {
    SCOPED_TRACE(start_mode == 0 ? "application mode" : "update mode");
    mode = start_mode;
    line.ClearWritten();
    PauseRecorder clock(quick, [this] { return line.Requests().size(); });
    ClockOverride use(clock);
    ASSERT_EQ(MCU_Update_EnterUpdateModeAndEraseFlash(), 1);
    // Requests: mode, [enter, mode,] info, id, unlock, erase.
    const std::vector<std::pair<size_t, uint32_t>> expected =
        start_mode == 0 ? std::vector<std::pair<size_t, uint32_t>>{{2, 5000}, {7, 200}}
                        : std::vector<std::pair<size_t, uint32_t>>{{5, 200}};
    EXPECT_EQ(clock.Pauses(), expected);
  }
}

// The info block's read-back: a change in any one of its 16 bytes is found,
// and the bytes around it in the same block do not matter.
TEST_F(UpdateApi, InfoBlockReadBackCoversEachOfItsBytes) {
  const Bytes image = MakeImage(0x10000 + 512);
  Load(image);
  for (uint32_t i = 0; i < 512; ++i) flash[0x0800FE00 + i] = 0x5A;  // the rest of its block: anything
  for (uint32_t i = 0; i < 16; ++i) flash[0x0800FFE0 + i] = image[0xFFE0 + i];
  ASSERT_EQ(MCU_Update_CheckInfoBlock(), MCU_CHECK_OK);
  for (uint32_t i = 0; i < 16; ++i) {
    flash[0x0800FFE0 + i] ^= 0x80;
    EXPECT_EQ(MCU_Update_CheckInfoBlock(), MCU_CHECK_MISMATCH) << "byte " << i << " of the info block";
    flash[0x0800FFE0 + i] ^= 0x80;
  }
  flash[0x0800FFDF] ^= 0x80;
  flash[0x0800FFF0] ^= 0x80;
  EXPECT_EQ(MCU_Update_CheckInfoBlock(), MCU_CHECK_OK) << "the bytes around it are not the info block";
}

// The read-back compares every byte of the image and nothing past it: a
// change at either end of a block is found, one past the image's end (where
// the device may keep anything) is not. A read-back whose image is released
// meanwhile says so (-24), and one that comes back with another address or
// cut short is a failed read (-25), never data.
TEST_F(UpdateApi, ReadBackBoundaries) {
  const Bytes image = MakeImage(65536 + 512 + 188);  // the second block short
  Load(image);
  ASSERT_EQ(MCU_Update_Start(), 1);
  ASSERT_EQ(MCU_Update_DoUpdate(), 1);
  ASSERT_EQ(MCU_Update_DoUpdate(), 1);
  // Past the image the device holds something else than the zeros sent.
  for (uint32_t i = 188; i < 512; ++i) flash[0x08010200 + i] = 0xA5;
  const std::map<uint32_t, uint8_t> written = flash;

  struct Case {
    const char* what;
    uint32_t offset;  // from 0x08010000
    std::vector<int32_t> results;
  };
  for (const Case& c : std::vector<Case>{{"first byte", 0, {-23}},
                                         {"last byte of a whole block", 511, {-23}},
                                         {"last image byte of the short block", 512 + 187, {1, -23}},
                                         {"first byte past the image", 512 + 188, {1, 1, -22}}}) {
    SCOPED_TRACE(c.what);
    flash = written;
    flash[0x08010000 + c.offset] ^= 0x01;
    ASSERT_EQ(MCU_Update_Check_Start(), 1);
    for (const int32_t result : c.results) EXPECT_EQ(MCU_Update_DoCheck(), result);
  }

  flash = written;
  ASSERT_EQ(MCU_Update_Check_Start(), 1);
  Answer([this](const Request& r) {
    ReleaseImage(HeldImage());
    return Handle(r);
  });
  EXPECT_EQ(MCU_Update_DoCheck(), -24);

  Load(image);
  ASSERT_EQ(MCU_Update_Check_Start(), 1);
  for (const auto& reply : std::vector<Bytes>{Cat({Le32(0x08010000), Bytes(511, 0)}),
                                              Cat({Le32(0x08010000), Bytes(513, 0)})}) {
    Answer([&](const Request& r) { return CommandFrame(r.group, r.command, reply); });
    EXPECT_EQ(MCU_Update_DoCheck(), -25) << reply.size() - 4 << " bytes";
  }
}

// The switch alone: the same mode query, BOOT_ENTER and pause as the
// enter-and-erase, and never an unlock or an erase; a stop sends nothing.
TEST_F(UpdateApi, EnterUpdateModeOnlySwitches) {
  QuickPauseClock fast;
  ClockOverride use(fast);
  for (const auto& [from, commands] : std::vector<std::pair<uint8_t, std::vector<uint8_t>>>{
           {0, {0x21, 0x31, 0x21}}, {1, {0x21}}}) {
    mode = from;
    line.ClearWritten();
    EXPECT_EQ(DefaultUpdater().EnterUpdateMode(), MCU_ENTER_OK);
    std::vector<uint8_t> sent;
    for (const Request& r : line.Requests()) sent.push_back(static_cast<uint8_t>(r.group << 4 | r.command));
    EXPECT_EQ(sent, commands) << int(from);
  }
  mode = 0;
  line.ClearWritten();
  DefaultUpdater().RequestStop();
  EXPECT_EQ(DefaultUpdater().EnterUpdateMode(), MCU_ENTER_STOPPED);
  DefaultUpdater().ClearStop();
  EXPECT_TRUE(line.Requests().empty());
}

// A service read answers only for its own address: a reply naming another is
// a stray and the read runs into its time-out; the address alone is a
// withheld block (count 0); a cut block is no answer, never data.
TEST_F(UpdateApi, ServiceReadTakesOnlyItsAddress) {
  constexpr uint32_t kAddress = 0x08010400;
  for (uint32_t i = 0; i < 512; ++i) flash[kAddress + i] = static_cast<uint8_t>(i * 7);
  uint8_t data[512] = {};
  uint32_t count = 99;
  ASSERT_EQ(DefaultUpdater().ReadFlash(kAddress, data, count), CMD_OK);
  EXPECT_EQ(count, 512u);
  EXPECT_EQ(data[511], static_cast<uint8_t>(511 * 7));

  struct Case {
    const char* what;
    Bytes reply;
    int32_t result;
    uint32_t count;
  };
  const std::vector<Case> cases = {
      {"another address", Cat({Le32(kAddress + 512), Bytes(512, 0xEE)}), CMD_NO_REPLY, 99},
      {"the address alone", Le32(kAddress), CMD_OK, 0},
      {"cut short", Cat({Le32(kAddress), Bytes(300, 0xEE)}), CMD_NOT_ACCEPTED, 99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Answer([&](const Request& r) { return CommandFrame(r.group, r.command, c.reply); });
    const uint32_t strays = DefaultExchange().Counters().stray_replies;
    std::fill(std::begin(data), std::end(data), 0x11);
    count = 99;
    EXPECT_EQ(DefaultUpdater().ReadFlash(kAddress, data, count), c.result);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(data[0], 0x11) << "nothing but a whole block is data";
    if (c.result == CMD_NO_REPLY) {
      EXPECT_GT(DefaultExchange().Counters().stray_replies, strays);
    }
  }
}

TEST_F(UpdateApi, FinishAndReboot) {
  EXPECT_EQ(MCU_Update_Finish(), -3);  // no image
  Load(MakeImage(0xFFEF));
  line.ClearWritten();
  EXPECT_EQ(MCU_Update_Finish(), -3);  // too short for the whole info block
  EXPECT_TRUE(line.Written().empty());
  Load(MakeImage(0xFFF0));  // just long enough: no application, and the whole info block
  EXPECT_EQ(MCU_Update_Start(), -1);
  EXPECT_EQ(MCU_Update_Finish(), 1);
  writes.clear();

  const Bytes image = MakeImage(0x10000 + 512);
  Load(image);
  EXPECT_EQ(MCU_Update_Finish(), 1);  // the status byte's value does not matter
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].address, 0x0800FFE0u);
  EXPECT_EQ(writes[0].data, Bytes(image.begin() + 0xFFE0, image.begin() + 0xFFF0));

  status_override[BOOT_FINISH] = 0;
  EXPECT_EQ(MCU_Update_Finish(), -1);
  status_override = {{BOOT_WRITE, 0}};
  EXPECT_EQ(MCU_Update_Finish(), -3);
  status_override.clear();
  setenv("KELVOR_MCU_FINISH_SEAL", "not hex", 1);
  line.ClearWritten();
  EXPECT_EQ(MCU_Update_Finish(), -1);
  EXPECT_TRUE(line.Written().empty());
  unsetenv("KELVOR_MCU_FINISH_SEAL");
  EXPECT_EQ(MCU_Update_Reboot(), 1);
  status_override[BOOT_REBOOT] = 3;
  EXPECT_EQ(MCU_Update_Reboot(), 0);

  // The faster clock only where no reply comes: it cuts every wait short.
  ScaledClock fast(20);
  ClockOverride use(fast);
  silent.insert({GROUP_INFO, INFO_GET_STATUS});
  EXPECT_EQ(MCU_Update_Finish(), -2);
  silent.insert({GROUP_BOOT, BOOT_REBOOT});
  EXPECT_EQ(MCU_Update_Reboot(), 0);
}

// A whole update, the read-back check included, into the virtual device.
TEST(UpdateEndToEnd, FlashEqualsTheImage) {
  Watchdog watchdog(120s, "end-to-end update");
  QuickPauseClock fast;  // the 5 s pause after the switch lasts 500 ms
  ClockOverride use(fast);
  sim::PtyDevice device(sim::PtyOptions{});
  setenv("KELVOR_MCU_PORT", device.port_path().c_str(), 1);
  TempDir dir;
  Bytes image = MakeImage(65536 + 40 * 512 + 100);
  for (size_t i = 65536; i < image.size(); i += 3) image[i] = static_cast<uint8_t>(0xF0 + i % 4);
  const std::string path = dir.Write("full.BIN", image).string();

  ASSERT_EQ(MCU_Update_Connect(), 1);
  char version[11] = {};
  ASSERT_EQ(MCU_Update_LoadBinFile(path.c_str(), version, sizeof version), 1);
  EXPECT_STREQ(version, "KV520T01");
  EXPECT_EQ(device.mode(), 0);
  ASSERT_EQ(MCU_Update_EnterUpdateModeAndEraseFlash(), 1);
  ASSERT_EQ(MCU_Update_Start(), 1);
  int32_t percent = 0;
  do {
    ASSERT_EQ(MCU_Update_DoUpdate(), 1);
  } while (MCU_Update_IsUpdateFinish(&percent) != 1);
  ASSERT_EQ(MCU_Update_Check_Start(), 1);
  do {
    ASSERT_EQ(MCU_Update_DoCheck(), 1);
  } while (MCU_Update_IsCheckFinish(&percent) != 1);
  ASSERT_EQ(MCU_Update_Finish(), 1);
  const Bytes flash = device.Flash();
  ASSERT_EQ(MCU_Update_Reboot(), 1);
  MCU_Update_Disconnect();
  unsetenv("KELVOR_MCU_PORT");

  EXPECT_TRUE(std::equal(image.begin() + 65536, image.end(), flash.begin() + 65536))
      << "application part differs";
  EXPECT_TRUE(std::equal(image.begin() + 0xFFE0, image.begin() + 0xFFF0, flash.begin() + 0xFFE0))
      << "info block differs";
}

}  // namespace
}  // namespace kelvor::test
