// Command exchange against an in-memory line: exact request bytes, the
// acceptance rule of every reply, time-outs and late replies.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <cstring>
#include <thread>

#include "Kelvor_MCU_Update.h"
#include "command_exchange.h"
#include "fake_device_test.h"
#include "test_clocks.h"

namespace kelvor::test {
namespace {

using namespace std::chrono_literals;

class CommandExchange : public FakeDeviceTest {};

// Answers every request with `data` under the request's own group and command.
FakeLine::Responder Always(const Bytes& data) {
  return [data](const Request& r) { return CommandFrame(r.group, r.command, data); };
}

TEST_F(CommandExchange, RequestsOnTheWire) {
  Answer(Always({1}));
  int32_t mode = 0;
  uint8_t status = 0;
  uint8_t flash[FLASH_DATA_MAX];
  struct Case {
    const char* what;
    std::function<int32_t()> call;
    Bytes frame;
  };
  const std::vector<Case> cases = {
      {"get mode", [&] { return DefaultExchange().GetMode(&mode); }, {0xF1, 0x03, 0x02, 0x01, 0x66, 0xF2}},
      {"get status", [&] { return DefaultExchange().GetStatus(&status); }, {0xF1, 0x03, 0x02, 0x05, 0x54, 0xF2}},
      {"enter", [] { return DefaultExchange().BootEnter(); }, {0xF1, 0x03, 0x03, 0x01, 0xB0, 0xF2}},
      {"erase", [] { return DefaultExchange().BootErase(); }, {0xF1, 0x03, 0x03, 0x03, 0x04, 0xF2}},
      {"reboot", [] { return DefaultExchange().BootReboot(); }, {0xF1, 0x03, 0x03, 0x06, 0x6C, 0xF2}},
      {"read flash", [&] { return DefaultExchange().ReadFlash(0x08010000, flash); },
       {0xF1, 0x03, 0x02, 0x04, 0x00, 0x00, 0x01, 0x08, 0x00, 0x02, 0x00, 0x00, 0xC4, 0xF2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    line.ClearWritten();
    EXPECT_EQ(c.call(), c.what == std::string("read flash") ? 0 : 1);  // 1 data byte is too short for a flash reply
    EXPECT_EQ(line.Written(), c.frame);
  }
}

TEST_F(CommandExchange, KeysAndBlockWritesCarryTheirData) {
  Answer(Always({1}));
  ASSERT_EQ(DefaultExchange().BootUnlock(EnvironmentKeys()), 1);
  ASSERT_EQ(DefaultExchange().BootFinish(EnvironmentKeys()), 1);
  const uint8_t block[3] = {0xF1, 0x00, 0x42};
  ASSERT_EQ(DefaultExchange().BootWrite(0x0800FFE0, block, 3), 1);
  ASSERT_EQ(DefaultExchange().BootWrite(0x08010000, block, 0), 1);
  const auto requests = line.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].data, Bytes({'K', 'V', 'U', 'N', 'L', 'K'}));
  // The built-in keys, written out: devices in the field hold these bytes, so a
  // change to the constants (which the virtual device would share) must fail here.
  EXPECT_EQ(requests[1].data, Bytes({0x4B, 0x56, 0xF1, 0x53, 0x45, 0x41, 0x4C, 0xF3, 0x00, 0x01, 0x02, 0x03, 0xA5,
                                     0x5A, 0xF0, 0xF2}));
  EXPECT_EQ(requests[2].data, Bytes({0xE0, 0xFF, 0x00, 0x08, 3, 0, 0, 0, 0xF1, 0x00, 0x42}));
  EXPECT_EQ(requests[3].data, Bytes({0x00, 0x00, 0x01, 0x08, 0, 0, 0, 0}));
}

TEST_F(CommandExchange, KeySettingsReplaceTheDefaultsAndMalformedOnesAreNeverSent) {
  Answer(Always({1}));
  setenv("KELVOR_MCU_UNLOCK_WORD", "OPEN42", 1);
  setenv("KELVOR_MCU_FINISH_SEAL", "000102030405060708090a0b0c0d0eFF", 1);
  EXPECT_EQ(DefaultExchange().BootUnlock(EnvironmentKeys()), 1);
  EXPECT_EQ(DefaultExchange().BootFinish(EnvironmentKeys()), 1);
  auto requests = line.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].data, Bytes({'O', 'P', 'E', 'N', '4', '2'}));
  EXPECT_EQ(requests[1].data.back(), 0xFF);

  line.ClearWritten();
  for (const char* bad : {"SHORT", "TOOLONG", "BAD\x01WD"}) {
    setenv("KELVOR_MCU_UNLOCK_WORD", bad, 1);
    EXPECT_EQ(DefaultExchange().BootUnlock(EnvironmentKeys()), CMD_BAD_SETTING) << bad;
    EXPECT_EQ(MCU_Update_EnterUpdateModeAndEraseFlash(), -23) << bad;
  }
  for (const char* bad : {"00", "000102030405060708090a0b0c0d0eZZ", "000102030405060708090a0b0c0d0e0f00"}) {
    setenv("KELVOR_MCU_FINISH_SEAL", bad, 1);
    EXPECT_EQ(DefaultExchange().BootFinish(EnvironmentKeys()), CMD_BAD_SETTING) << bad;
  }
  EXPECT_TRUE(line.Written().empty());
  unsetenv("KELVOR_MCU_UNLOCK_WORD");
  unsetenv("KELVOR_MCU_FINISH_SEAL");
}

TEST_F(CommandExchange, NullArgumentsAndOverlongWritesSendNothing) {
  Answer(Always({1}));
  char text[32];
  uint8_t byte = 0;
  uint32_t value = 0;
  EXPECT_EQ(DefaultExchange().GetMode(nullptr), CMD_NULL_ARGUMENT);
  EXPECT_EQ(DefaultExchange().GetId(nullptr), CMD_NULL_ARGUMENT);
  EXPECT_EQ(DefaultExchange().GetStatus(nullptr), CMD_NULL_ARGUMENT);
  EXPECT_EQ(DefaultExchange().ReadFlash(0, nullptr), CMD_NULL_ARGUMENT);
  EXPECT_EQ(DefaultExchange().BootWrite(0, nullptr, 4), CMD_NULL_ARGUMENT);
  EXPECT_EQ(DefaultExchange().GetDeviceInfo(text, text, text, text, text, &byte, &value, &value, &value, nullptr),
            CMD_NULL_ARGUMENT);
  std::vector<uint8_t> big(BOOT_WRITE_DATA_MAX + 1, 0xF0);
  EXPECT_EQ(DefaultExchange().BootWrite(0x08010000, big.data(), static_cast<uint32_t>(big.size())), CMD_TOO_LONG);
  EXPECT_TRUE(line.Written().empty());
  // The longest accepted write, every byte escaped, still fits its frame.
  big.pop_back();
  EXPECT_EQ(DefaultExchange().BootWrite(0x08010000, big.data(), static_cast<uint32_t>(big.size())), 1);
  EXPECT_EQ(line.Requests().back().data.size(), 8 + BOOT_WRITE_DATA_MAX);
}

TEST(CommandExchangeClosed, EveryOperationFailsWithoutAPort) {
  MCU_Update_Disconnect();
  uint8_t byte = 0;
  EXPECT_EQ(DefaultExchange().GetMode(nullptr), CMD_PORT_CLOSED);
  EXPECT_EQ(DefaultExchange().GetId(nullptr), CMD_PORT_CLOSED);
  EXPECT_EQ(DefaultExchange().GetStatus(&byte), CMD_PORT_CLOSED);
  EXPECT_EQ(DefaultExchange().ReadFlash(0, nullptr), CMD_PORT_CLOSED);
  EXPECT_EQ(DefaultExchange().BootEnter(), CMD_PORT_CLOSED);
  EXPECT_EQ(DefaultExchange().BootWrite(0, nullptr, 0), CMD_PORT_CLOSED);
  EXPECT_EQ(MCU_Update_Reboot(), 0);
}

TEST_F(CommandExchange, InfoRepliesAreAcceptedByLength) {
  struct Case {
    uint8_t command;
    Bytes data;
    int32_t result;
  };
  const std::vector<Case> cases = {
      {INFO_GET_MODE, {1}, 1},         {INFO_GET_MODE, {1, 2}, 0},   {INFO_GET_MODE, {}, 0},
      {INFO_GET_STATUS, {9}, 1},       {INFO_GET_STATUS, {9, 9}, 0}, {INFO_GET_ID, {'K'}, 1},
      {INFO_GET_ID, {}, 0},            {INFO_READ_FLASH, {1, 2, 3}, 0},
      {INFO_READ_FLASH, {1, 2, 3, 4}, 1},
  };
  // Ten times slower: the 2 s time-out lasts 20 s, far beyond any load's delay.
  StretchedClock slow(10);
  ClockOverride use(slow);
  for (const Case& c : cases) {
    Answer([&](const Request& r) { return CommandFrame(r.group, c.command, c.data); });
    int32_t mode = -1;
    uint8_t status = 0x77;
    char id[32] = "unchanged";
    uint8_t flash[FLASH_DATA_MAX];
    std::memset(flash, 0xAB, sizeof flash);
    const auto start = std::chrono::steady_clock::now();
    int32_t result = -99;
    switch (c.command) {
      case INFO_GET_MODE: result = DefaultExchange().GetMode(&mode); break;
      case INFO_GET_STATUS: result = DefaultExchange().GetStatus(&status); break;
      case INFO_GET_ID: result = DefaultExchange().GetId(id); break;
      case INFO_READ_FLASH: result = DefaultExchange().ReadFlash(0x08010000, flash); break;
    }
    SCOPED_TRACE(::testing::Message() << "command " << int(c.command) << " length " << c.data.size());
    EXPECT_EQ(result, c.result);
    // A refused reply ends the wait at once instead of at the (stretched) time-out.
    EXPECT_LT(ElapsedMs(start), 10000);
    if (result != 1) {
      EXPECT_EQ(mode, -1);
      EXPECT_EQ(status, 0x77);
      EXPECT_STREQ(id, "unchanged");
      EXPECT_EQ(flash[0], 0xAB);
    }
  }
}

TEST_F(CommandExchange, BootStatusBytesPassThrough) {
  for (const auto& [data, result] : std::vector<std::pair<Bytes, int32_t>>{
           {{1}, 1}, {{0}, 0}, {{2}, 2}, {{0xFF}, 255}, {{1, 1}, 0}, {{}, 0}}) {
    Answer(Always(data));
    EXPECT_EQ(DefaultExchange().BootEnter(), result);
    EXPECT_EQ(DefaultExchange().BootErase(), result);
  }
}

TEST_F(CommandExchange, DeviceInfoFieldsFollowTheReplyLength) {
  auto info_of = [](size_t n) {
    Bytes d(n);
    for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>('A' + i % 26);
    return d;
  };
  struct Fields {
    char a[16] = {}, b[16] = {}, c[32] = {}, d[32] = {}, e[32] = {};
    uint8_t byte_e = 0;
    uint32_t v1 = 0, v2 = 0, v3 = 0, v4 = 0;
  };
  auto query = [&](size_t n, Fields& f) {
    Answer([&](const Request& r) { return CommandFrame(r.group, r.command, info_of(n)); });
    return DefaultExchange().GetDeviceInfo(f.a, f.b, f.c, f.d, f.e, &f.byte_e, &f.v1, &f.v2, &f.v3, &f.v4);
  };

  Fields ten;
  ASSERT_EQ(query(10, ten), 1);
  EXPECT_STREQ(ten.a, "ABCDEFGH");
  EXPECT_STREQ(ten.b, "IJ");
  EXPECT_STREQ(ten.c, "");
  EXPECT_EQ(ten.v1, 0u);

  Fields sixty_four;
  ASSERT_EQ(query(64, sixty_four), 1);
  EXPECT_STREQ(sixty_four.c, "QRSTUVWXYZABCDEF");
  EXPECT_EQ(std::strlen(sixty_four.e), 15u);
  EXPECT_EQ(sixty_four.byte_e, 0);

  Fields sixty_eight;
  ASSERT_EQ(query(68, sixty_eight), 1);
  EXPECT_EQ(sixty_eight.byte_e, 'A' + 63 % 26);
  EXPECT_EQ(sixty_eight.v1, 0x504F4E4Du);  // bytes 64..67, 'M' 'N' 'O' 'P', little-endian
  EXPECT_EQ(sixty_eight.v2, 0u);
  EXPECT_EQ(sixty_eight.v4, 0u);
}

TEST_F(CommandExchange, IdTextAndFlashReadsAreBounded) {
  Bytes forty(40);
  for (size_t i = 0; i < forty.size(); ++i) forty[i] = static_cast<uint8_t>('a' + i % 26);
  Answer([&](const Request& r) { return CommandFrame(r.group, r.command, forty); });
  char id[32];
  std::memset(id, 0x7F, sizeof id);
  ASSERT_EQ(DefaultExchange().GetId(id), 1);
  EXPECT_STREQ(id, "abcdefghijklmnop");
  EXPECT_EQ(id[17], 0x7F);

  for (const auto& [length, delivered] : std::vector<std::pair<size_t, size_t>>{
           {4, 0}, {516, 512}, {3000, 2048}}) {
    Bytes reply(length);
    for (size_t i = 0; i < length; ++i) reply[i] = static_cast<uint8_t>(i % 0xF0);
    Answer([&](const Request& r) { return CommandFrame(r.group, r.command, reply); });
    std::vector<uint8_t> buffer(FLASH_DATA_MAX + 16, 0xEE);
    ASSERT_EQ(DefaultExchange().ReadFlash(0x08010000, buffer.data()), 1) << length;
    for (size_t i = 0; i < delivered; ++i) ASSERT_EQ(buffer[i], reply[i + 4]) << length << " at " << i;
    // The reply's next byte would not be 0xEE here: it stayed as the caller left it.
    EXPECT_EQ(buffer[delivered], 0xEE) << "written past the delivered bytes, reply of " << length;
    EXPECT_EQ(buffer[FLASH_DATA_MAX], 0xEE) << "written past the caller's buffer";
  }
}

TEST_F(CommandExchange, RepliesElsewhereReachNoSlot) {
  // Another target, another group, an unknown command: the exchange times out.
  Answer([](const Request& r) {
    Bytes noise = CommandFrame(r.group, r.command, {1}, 0x04);
    const Bytes other_group = CommandFrame(0x05, r.command, {1});
    const Bytes unknown = CommandFrame(r.group, 0x07, {1});
    noise.insert(noise.end(), other_group.begin(), other_group.end());
    noise.insert(noise.end(), unknown.begin(), unknown.end());
    return noise;
  });
  ScaledClock fast(20);
  ClockOverride use(fast);
  EXPECT_EQ(DefaultExchange().BootEnter(), CMD_NO_REPLY);
  int32_t mode = 0;
  EXPECT_EQ(DefaultExchange().GetMode(&mode), CMD_NO_REPLY);
}

TEST_F(CommandExchange, EraseWaitsTwentySecondsOthersTwo) {
  // 20 s of library time pass in 2 s: the bounds below keep more than a second
  // of real time between the two waits, and around the late erase reply.
  ScaledClock fast(10);
  ClockOverride use(fast);
  auto timed = [&](auto call) {
    const uint32_t start = fast.NowMs();
    const int32_t result = call();
    return std::make_pair(result, fast.NowMs() - start);
  };

  Answer([](const Request&) { return Bytes{}; });
  const auto [enter, enter_ms] = timed([] { return DefaultExchange().BootEnter(); });
  EXPECT_EQ(enter, CMD_NO_REPLY);
  EXPECT_GE(enter_ms, 1900u);
  EXPECT_LT(enter_ms, 15000u);
  const auto [erase, erase_ms] = timed([] { return DefaultExchange().BootErase(); });
  EXPECT_EQ(erase, CMD_NO_REPLY);
  EXPECT_GE(erase_ms, 19000u);

  // An erase answered after 5 s of library time still succeeds.
  std::thread late([&] {
    std::this_thread::sleep_for(fast.RealSpan(5000));
    line.Feed(CommandFrame(GROUP_BOOT, BOOT_ERASE, {1}));
  });
  EXPECT_EQ(DefaultExchange().BootErase(), 1);
  late.join();
}

TEST_F(CommandExchange, LateReplyIsNotTakenByTheNextExchange) {
  Answer([](const Request&) { return Bytes{}; });
  int32_t mode = -1;
  {
    // Faster only for the wait that no reply ends.
    ScaledClock fast(20);
    ClockOverride use(fast);
    ASSERT_EQ(DefaultExchange().GetMode(&mode), CMD_NO_REPLY);
  }
  line.Feed(CommandFrame(GROUP_INFO, INFO_GET_MODE, {0}));  // the late answer: mode 0
  // The receiver takes frames in turn: once it has read a frame fed behind the
  // late one, it has stored the late one.
  line.Feed(CommandFrame(GROUP_INFO, INFO_GET_STATUS, {0}));
  for (int i = 0; i < 10000 && !line.Drained(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(line.Drained()) << "the receiver read nothing";
  Answer([](const Request& r) { return CommandFrame(r.group, r.command, {1}); });
  ASSERT_EQ(DefaultExchange().GetMode(&mode), 1);
  EXPECT_EQ(mode, 1);
}

// A reply that no request waits for, or a second reply to one request, is a
// stray: counted, and never the answer to a later request of its command.
// The duplicate here differs from the real reply, so that taking it shows.
TEST_F(CommandExchange, StraysAreCountedAndAnswerNothing) {
  StretchedClock slow(10);  // no time-out ends a wait here, however loaded the machine
  ClockOverride use(slow);
  const uint8_t block[4] = {1, 2, 3, 4};
  auto strays = [] { return DefaultExchange().Counters().stray_replies; };
  const uint32_t at_start = strays();

  // Sent twice, the copy with status 2: the first answers, the copy is dropped,
  // even when the receiver has read both before the sender looks at its slot.
  Answer([](const Request& r) { return Cat({CommandFrame(r.group, r.command, {1}), CommandFrame(r.group, r.command, {2})}); });
  line.after_write = [&] {
    // Until the receiver has handed the copy on too: a stray once it found the
    // slot full. (A receiver that lets the copy overwrite the reply counts
    // nothing; the wait then ends after 2 s and the check below fails.)
    for (int i = 0; i < 2000 && strays() == at_start; ++i) std::this_thread::sleep_for(1ms);
  };
  ASSERT_EQ(DefaultExchange().BootWrite(0x08010000, block, 4), 1);
  line.after_write = [] {};
  Answer(Always({3}));
  EXPECT_EQ(DefaultExchange().BootWrite(0x08010200, block, 4), 3) << "the copy answered the next request";
  EXPECT_EQ(strays() - at_start, 1u);

  // A reply nobody asked for, on the line before the request goes out.
  line.Feed(CommandFrame(GROUP_BOOT, BOOT_WRITE, {2}));
  for (int i = 0; i < 10000 && !line.Drained(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(line.Drained());
  EXPECT_EQ(DefaultExchange().BootWrite(0x08010400, block, 4), 3);
  EXPECT_EQ(strays() - at_start, 2u);

  // A read-back takes only the reply that names its address: an earlier
  // request's reply ahead of it is a stray, and the wait goes on.
  Answer([](const Request& r) {
    const uint32_t asked = ReadLe32(r.data.data());
    return Cat({CommandFrame(r.group, r.command, Cat({Le32(asked - 512), Bytes(512, 0xEE)})),
                CommandFrame(r.group, r.command, Cat({Le32(asked), Bytes(512, 0x5A)}))});
  });
  uint8_t data[FLASH_DATA_MAX] = {};
  FlashReadReply reply;
  ASSERT_EQ(DefaultExchange().ReadFlash(0x08010200, data, reply), 1);
  EXPECT_EQ(reply.address, 0x08010200u);
  EXPECT_EQ(reply.count, 512u);
  EXPECT_EQ(data[0], 0x5A);
  EXPECT_EQ(data[511], 0x5A);
  EXPECT_EQ(strays() - at_start, 3u);
}

// Replies are routed by group and command: a reply to any other command of the
// same group answers nothing (it is a stray), for each of the eleven.
TEST_F(CommandExchange, EachCommandTakesOnlyItsOwnReply) {
  struct Command {
    uint8_t group;
    uint8_t command;
    std::function<int32_t()> call;
  };
  int32_t mode = 0;
  uint8_t status = 0;
  char text[17] = {};
  char a[9], b[9], c[17], d[17], e[17];
  uint8_t byte_e = 0;
  uint32_t v1, v2, v3, v4;
  uint8_t flash[FLASH_DATA_MAX];
  const uint8_t block[4] = {};
  const std::vector<Command> commands = {
      {GROUP_INFO, INFO_GET_MODE, [&] { return DefaultExchange().GetMode(&mode); }},
      {GROUP_INFO, INFO_GET_DEVICE_INFO,
       [&] { return DefaultExchange().GetDeviceInfo(a, b, c, d, e, &byte_e, &v1, &v2, &v3, &v4); }},
      {GROUP_INFO, INFO_GET_ID, [&] { return DefaultExchange().GetId(text); }},
      {GROUP_INFO, INFO_READ_FLASH, [&] { return DefaultExchange().ReadFlash(0x08010000, flash); }},
      {GROUP_INFO, INFO_GET_STATUS, [&] { return DefaultExchange().GetStatus(&status); }},
      {GROUP_BOOT, BOOT_ENTER, [] { return DefaultExchange().BootEnter(); }},
      {GROUP_BOOT, BOOT_UNLOCK, [] { return DefaultExchange().BootUnlock(EnvironmentKeys()); }},
      {GROUP_BOOT, BOOT_ERASE, [] { return DefaultExchange().BootErase(); }},
      {GROUP_BOOT, BOOT_WRITE, [&] { return DefaultExchange().BootWrite(0x08010000, block, 4); }},
      {GROUP_BOOT, BOOT_FINISH, [] { return DefaultExchange().BootFinish(EnvironmentKeys()); }},
      {GROUP_BOOT, BOOT_REBOOT, [] { return DefaultExchange().BootReboot(); }},
  };
  // A reply that fits every info command's length rule: one byte is a mode or
  // a status, four or more a flash read; device info and id take any.
  const Bytes fits_all = {1, 0, 1, 8};
  // No reply is ever taken here: only the time-outs run, twenty times faster.
  ScaledClock fast(20);
  ClockOverride use(fast);
  for (const Command& asked : commands) {
    for (const Command& answered : commands) {
      if (answered.group != asked.group || answered.command == asked.command) continue;
      SCOPED_TRACE(::testing::Message() << "asked " << int(asked.command) << ", answered as " << int(answered.command));
      const Bytes data = asked.group == GROUP_BOOT ? Bytes{1} : fits_all;
      Answer([&](const Request&) { return CommandFrame(answered.group, answered.command, data); });
      const uint32_t strays = DefaultExchange().Counters().stray_replies;
      EXPECT_EQ(asked.call(), CMD_NO_REPLY);
      EXPECT_EQ(DefaultExchange().Counters().stray_replies, strays + 1);
    }
  }
}

}  // namespace
}  // namespace kelvor::test
