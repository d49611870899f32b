// The virtual device on its own: the core driven with chosen time points, and
// the pty host driven with raw bytes through the slave, as the library's port
// would see them.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fault_spec.h"
#include "frame_codec.h"
#include "frames.h"
#include "protocol.h"
#include "pty_device.h"
#include "sample_image.h"
#include "sha256.h"
#include "test_support.h"
#include "virtual_device.h"

namespace kelvor::sim {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using test::CommandFrame;

using test::Cat;
using test::Le32;

// One frame as it came off the line.
struct Captured {
  Bytes before;  // bytes ahead of FRAME_START
  Bytes raw;     // FRAME_START to FRAME_END
  int32_t result = RX_NOTHING;
  uint8_t target = 0, group = 0, command = 0;
  Bytes data;
};

// Splits the first frame out of `bytes`; empty if none is complete.
std::optional<Captured> FirstFrame(const Bytes& bytes) {
  FrameCollector collector;
  Captured out;
  size_t start = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto step = collector.Push(bytes[i]);
    if (bytes[i] == FRAME_START) start = i;
    if (step != FrameCollector::Step::Complete) continue;
    out.before.assign(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(start));
    out.raw.assign(bytes.begin() + static_cast<ptrdiff_t>(start), bytes.begin() + static_cast<ptrdiff_t>(i) + 1);
    uint8_t payload[FRAME_BODY_MAX];
    DecodedFrame frame;
    out.result = MCU_DecodeBody(collector.body(), collector.body_length(), payload, frame);
    if (out.result == RX_FRAME) {
      out.target = frame.target;
      out.group = frame.group;
      out.command = frame.command;
      out.data.assign(frame.data, frame.data + frame.data_length);
    }
    return out;
  }
  return std::nullopt;
}

// A client on the slave side, reading with a deadline on every wait.
class Port {
 public:
  explicit Port(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
    EXPECT_GE(fd_, 0) << path << ": " << std::strerror(errno);
  }
  ~Port() {
    if (fd_ >= 0) ::close(fd_);
  }

  void Send(const Bytes& bytes) { ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }

  // Reads up to the end of one frame, one byte at a time so that nothing
  // behind it is consumed.
  std::optional<Captured> Read(std::chrono::milliseconds timeout) {
    const auto deadline = SimClock::now() + timeout;
    Bytes bytes;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SimClock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left)) <= 0) continue;
      uint8_t byte;
      if (::read(fd_, &byte, 1) != 1) continue;
      bytes.push_back(byte);
      if (byte == FRAME_END) {
        if (auto frame = FirstFrame(bytes)) return frame;
      }
    }
  }

  // True once the other side has gone: a hang-up, and reads that end.
  bool HungUp(std::chrono::milliseconds timeout) {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0 || !(pfd.revents & POLLHUP)) return false;
    uint8_t byte;
    const ssize_t got = ::read(fd_, &byte, 1);
    return got == 0 || (got < 0 && errno == EIO);
  }

 private:
  int fd_;
};

constexpr auto kReplyWait = 10s;   // a reply that is due
constexpr auto kSilence = 500ms;   // long enough to show a reply is not coming now

TEST(Sha256, MatchesKnownDigests) {
  const struct {
    std::string input;
    std::string digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 56 bytes: the length no longer fits the first block.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sha256Hex(reinterpret_cast<const uint8_t*>(c.input.data()), c.input.size()), c.digest)
        << c.input.size() << " bytes";
  }
}

TEST(FaultSpec, ReadsTheProgramsSyntax) {
  const auto write = ParseFaultSpec("boot:write:status:0x1");
  ASSERT_TRUE(write);
  EXPECT_EQ(write->group, GROUP_BOOT);
  EXPECT_EQ(write->command, BOOT_WRITE);
  EXPECT_EQ(write->fault.kind, FaultKind::Status);
  EXPECT_EQ(write->fault.arg, 0u);
  EXPECT_EQ(write->fault.count, 1);

  const auto id = ParseFaultSpec("2:0x03:no-reply");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->command, INFO_GET_ID);
  EXPECT_FALSE(id->fault.arg);
  EXPECT_EQ(id->fault.count, kAlways);
  EXPECT_EQ(id->fault.after, 0u);

  const auto later = ParseFaultSpec("boot:write:status:0x2@20");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->fault.count, 2);
  EXPECT_EQ(later->fault.after, 20u);

  const auto unplug = ParseFaultSpec("boot:write:unplug@3");
  ASSERT_TRUE(unplug);
  EXPECT_EQ(unplug->fault.kind, FaultKind::Unplug);
  EXPECT_EQ(unplug->fault.after, 3u);
  const auto restart = ParseFaultSpec("boot:write:restartx1@3");
  ASSERT_TRUE(restart);
  EXPECT_EQ(restart->fault.kind, FaultKind::Restart);
  EXPECT_EQ(restart->fault.count, 1);
  EXPECT_EQ(restart->fault.after, 3u);

  const struct {
    const char* text;
    FaultKind kind;
    std::optional<uint32_t> arg;
    int32_t count;
    uint32_t after;
  } kinds[] = {
      {"info:mode:late", FaultKind::Delay, std::nullopt, kAlways, 0},
      {"info:read-flash:duplicate:3000x1", FaultKind::Duplicate, 3000, 1, 0},
      {"boot:write:previousx2@1", FaultKind::Previous, std::nullopt, 2, 1},
      {"boot:write:unstoredx1@3", FaultKind::Unstored, std::nullopt, 1, 3},
      {"info:read-flash:wrong-address", FaultKind::WrongAddress, std::nullopt, kAlways, 0},
  };
  for (const auto& k : kinds) {
    const auto spec = ParseFaultSpec(k.text);
    ASSERT_TRUE(spec) << k.text;
    EXPECT_EQ(spec->fault.kind, k.kind) << k.text;
    EXPECT_EQ(spec->fault.arg, k.arg) << k.text;
    EXPECT_EQ(spec->fault.count, k.count) << k.text;
    EXPECT_EQ(spec->fault.after, k.after) << k.text;
  }

  for (const char* bad : {"", "boot:write", "boot:mode:delay", "info:id:explode", "boot:write:status:256",
                          "boot:write:delay:12ms", "boot:write:bad-crcx0", "boot:write:status@",
                          "boot:write:status:0@x", "boot:write:status:0@20x2",
                          // Faults that bend one command's action, elsewhere.
                          "boot:erase:unstored", "info:read-flash:unstored", "boot:write:wrong-address",
                          "info:mode:wrong-address"}) {
    EXPECT_FALSE(ParseFaultSpec(bad)) << bad;
  }
}

// The whole update path on the core, with time under the test's control.
TEST(VirtualDeviceCore, CarriesOutTheUpdateProcedure) {
  DeviceOptions options;
  options.enter_delay = 200ms;
  options.erase_time = 1500ms;
  options.flash_size = 512 * 1024;
  VirtualDevice device(options);
  device.LoadFlash(FLASH_BASE, Bytes(options.flash_size, 0x5A));  // old firmware everywhere

  auto now = SimClock::now();
  size_t sent = 0;
  // Sends one request and returns the data of the reply due at once.
  auto ask = [&](uint8_t group, uint8_t command, const Bytes& data = {}) -> Bytes {
    const auto frame = CommandFrame(group, command, data);
    device.Receive(frame.data(), frame.size(), now);
    ++sent;
    const auto reply = FirstFrame(device.TakeDue(now));
    if (!reply) {
      ADD_FAILURE() << "no reply to " << int(group) << "/" << int(command);
      return {};
    }
    EXPECT_EQ(reply->result, RX_FRAME);
    EXPECT_EQ(reply->target, TARGET_MCU);
    EXPECT_EQ(reply->group, group);
    EXPECT_EQ(reply->command, command);
    return reply->data;
  };
  const Bytes unlock_word(UNLOCK_WORD.begin(), UNLOCK_WORD.end());
  const Bytes seal(FINISH_SEAL.begin(), FINISH_SEAL.end());
  const auto image = MakeSampleImage(1024);
  const Bytes block0(image.begin() + APP_IMAGE_OFFSET, image.begin() + APP_IMAGE_OFFSET + BLOCK_SIZE);
  const Bytes block1(image.begin() + APP_IMAGE_OFFSET + BLOCK_SIZE, image.end());
  const Bytes info(image.begin() + INFO_BLOCK_OFFSET, image.begin() + INFO_BLOCK_OFFSET + INFO_BLOCK_LENGTH);
  auto write = [&](uint32_t address, const Bytes& data) {
    return ask(GROUP_BOOT, BOOT_WRITE, Cat({Le32(address), Le32(static_cast<uint32_t>(data.size())), data}));
  };

  // Application mode refuses the update commands.
  EXPECT_EQ(ask(GROUP_INFO, INFO_GET_MODE), Bytes{0});
  EXPECT_EQ(ask(GROUP_BOOT, BOOT_UNLOCK, unlock_word), Bytes{0});

  // BOOT_ENTER is acknowledged at once; the mode follows after the delay.
  EXPECT_EQ(ask(GROUP_BOOT, BOOT_ENTER), Bytes{1});
  EXPECT_EQ(ask(GROUP_INFO, INFO_GET_MODE), Bytes{0});
  now += options.enter_delay;
  EXPECT_EQ(ask(GROUP_INFO, INFO_GET_MODE), Bytes{1});
  EXPECT_EQ(ask(GROUP_BOOT, BOOT_ENTER), Bytes{1});

  EXPECT_EQ(write(APP_FLASH_ADDRESS, block0), Bytes{0}) << "locked";
  EXPECT_EQ(ask(GROUP_BOOT, BOOT_ERASE), Bytes{0}) << "locked";
  EXPECT_EQ(ask(GROUP_BOOT, BOOT_UNLOCK, Bytes(6, 'X')), Bytes{0});
  EXPECT_EQ(ask(GROUP_BOOT, BOOT_UNLOCK, unlock_word), Bytes{1});

  // The erase reply waits for the erase time; the application area is blank,
  // the boot area kept.
  const auto erase = CommandFrame(GROUP_BOOT, BOOT_ERASE);
  device.Receive(erase.data(), erase.size(), now);
  ++sent;
  EXPECT_TRUE(device.TakeDue(now + options.erase_time - 1ms).empty());
  now += options.erase_time;
  const auto erased = FirstFrame(device.TakeDue(now));
  ASSERT_TRUE(erased);
  EXPECT_EQ(erased->data, Bytes{1});
  EXPECT_EQ(device.ReadFlash(APP_FLASH_ADDRESS, options.flash_size - APP_IMAGE_OFFSET),
            Bytes(options.flash_size - APP_IMAGE_OFFSET, 0xFF));
  EXPECT_EQ(device.ReadFlash(FLASH_BASE, APP_IMAGE_OFFSET), Bytes(APP_IMAGE_OFFSET, 0x5A));

  EXPECT_EQ(write(APP_FLASH_ADDRESS, block0), Bytes{1});
  EXPECT_EQ(write(APP_FLASH_ADDRESS + BLOCK_SIZE, block1), Bytes{1});
  EXPECT_EQ(ask(GROUP_INFO, INFO_READ_FLASH, Cat({Le32(APP_FLASH_ADDRESS + BLOCK_SIZE), Le32(BLOCK_SIZE)})),
            Cat({Le32(APP_FLASH_ADDRESS + BLOCK_SIZE), block1}));

  // Writes the device refuses: past the flash's end, a length field that
  // disagrees with the data, the boot area outside the info block.
  const uint32_t flash_end = FLASH_BASE + options.flash_size;
  EXPECT_EQ(write(flash_end - BLOCK_SIZE / 2, block0), Bytes{0});
  EXPECT_EQ(ask(GROUP_BOOT, BOOT_WRITE, Cat({Le32(APP_FLASH_ADDRESS), Le32(BLOCK_SIZE + 1), block0})), Bytes{0});
  EXPECT_EQ(write(FLASH_BASE, block0), Bytes{0});
  EXPECT_EQ(write(FLASH_BASE + INFO_BLOCK_OFFSET, info), Bytes{1});

  EXPECT_EQ(ask(GROUP_BOOT, BOOT_FINISH, Bytes(FINISH_SEAL_LENGTH, 0)), Bytes{0});
  EXPECT_EQ(ask(GROUP_INFO, INFO_GET_STATUS), Bytes{0});
  EXPECT_EQ(ask(GROUP_BOOT, BOOT_FINISH, seal), Bytes{1});
  EXPECT_EQ(ask(GROUP_INFO, INFO_GET_STATUS), Bytes{1});

  const Bytes app(image.begin() + APP_IMAGE_OFFSET, image.end());
  EXPECT_EQ(device.FlashSha256(APP_FLASH_ADDRESS, static_cast<uint32_t>(app.size())), Sha256Hex(app.data(), app.size()));
  EXPECT_EQ(device.ReadFlash(FLASH_BASE + INFO_BLOCK_OFFSET, INFO_BLOCK_LENGTH), info);

  // The restart ends update mode and locks the device again.
  EXPECT_EQ(ask(GROUP_BOOT, BOOT_REBOOT), Bytes{1});
  EXPECT_EQ(device.mode(now), MODE_APPLICATION);
  EXPECT_FALSE(device.unlocked());
  EXPECT_EQ(write(APP_FLASH_ADDRESS, block1), Bytes{0});

  const auto log = device.Requests();
  ASSERT_EQ(log.size(), sent);
  EXPECT_EQ(log.back().group, GROUP_BOOT);
  EXPECT_EQ(log.back().command, BOOT_WRITE);
  EXPECT_EQ(log.back().data.size(), 8 + block1.size());
}

// Power lost at a request: that one and all later go unanswered and are not
// acted on; power back, the boot loader holds the device in update mode only
// while the application is incomplete.
// --readable-in-application: the flash in both modes (the default), or, when
// false, the address alone while the application runs and the flash in update mode.
TEST(VirtualDeviceCore, GivesItsFlashInApplicationModeAsConfigured) {
  for (const bool readable : {true, false}) {
    SCOPED_TRACE(readable);
    DeviceOptions options;
    options.enter_delay = 0ms;
    options.flash_size = 128 * 1024;
    options.readable_in_application = readable;
    VirtualDevice device(options);
    device.LoadFlash(FLASH_BASE, Bytes(options.flash_size, 0x5A));
    const auto now = SimClock::now();
    auto read = [&] {
      const Bytes request = Cat({Le32(APP_FLASH_ADDRESS), Le32(BLOCK_SIZE)});
      const auto frame = CommandFrame(GROUP_INFO, INFO_READ_FLASH, request);
      device.Receive(frame.data(), frame.size(), now);
      const auto reply = FirstFrame(device.TakeDue(now));
      return reply ? reply->data : Bytes{};
    };
    const Bytes given = Cat({Le32(APP_FLASH_ADDRESS), Bytes(BLOCK_SIZE, 0x5A)});
    EXPECT_EQ(read(), readable ? given : Le32(APP_FLASH_ADDRESS));
    const auto enter = CommandFrame(GROUP_BOOT, BOOT_ENTER);
    device.Receive(enter.data(), enter.size(), now);
    (void)device.TakeDue(now);
    EXPECT_EQ(read(), given) << "update mode";
  }
}

TEST(VirtualDeviceCore, DiesAtARequestAndComesBackAfterAPowerCycle) {
  const Bytes unlock_word(UNLOCK_WORD.begin(), UNLOCK_WORD.end());
  const Bytes seal(FINISH_SEAL.begin(), FINISH_SEAL.end());
  const auto now = SimClock::now();
  auto send = [&](VirtualDevice& device, uint8_t group, uint8_t command, const Bytes& data = {}) {
    const auto frame = CommandFrame(group, command, data);
    device.Receive(frame.data(), frame.size(), now);
    return FirstFrame(device.TakeDue(now));
  };

  struct Case {
    const char* name;
    uint8_t start_mode;
    std::vector<std::pair<uint8_t, uint8_t>> before;  // answered, then the request that finds no power
    uint8_t mode_after;
  };
  const Case cases[] = {
      {"untouched application", MODE_APPLICATION, {{GROUP_INFO, INFO_GET_MODE}}, MODE_APPLICATION},
      {"unlocked, not erased", MODE_APPLICATION, {{GROUP_BOOT, BOOT_ENTER}, {GROUP_BOOT, BOOT_UNLOCK}},
       MODE_APPLICATION},
      {"erased", MODE_APPLICATION,
       {{GROUP_BOOT, BOOT_ENTER}, {GROUP_BOOT, BOOT_UNLOCK}, {GROUP_BOOT, BOOT_ERASE}}, MODE_UPDATE},
      {"finished", MODE_APPLICATION,
       {{GROUP_BOOT, BOOT_ENTER}, {GROUP_BOOT, BOOT_UNLOCK}, {GROUP_BOOT, BOOT_ERASE}, {GROUP_BOOT, BOOT_FINISH}},
       MODE_APPLICATION},
      {"held in the boot loader", MODE_UPDATE, {{GROUP_BOOT, BOOT_UNLOCK}}, MODE_UPDATE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceOptions options;
    options.mode = c.start_mode;
    options.enter_delay = 0ms;
    options.flash_size = 128 * 1024;
    VirtualDevice device(options);
    device.LoadFlash(APP_FLASH_ADDRESS, Bytes(BLOCK_SIZE, 0x5A));
    device.DieAtRequest(c.before.size() + 1);
    for (const auto& [group, command] : c.before) {
      const Bytes data = command == BOOT_UNLOCK ? unlock_word : command == BOOT_FINISH ? seal : Bytes{};
      const auto reply = send(device, group, command, data);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->command, command);
    }
    EXPECT_FALSE(device.dead());
    const bool unlocked = device.unlocked();
    const Bytes flash = device.Flash();

    // An erase would have wiped the application: it is not acted on.
    EXPECT_FALSE(send(device, GROUP_BOOT, BOOT_ERASE));
    EXPECT_TRUE(device.dead());
    EXPECT_FALSE(send(device, GROUP_INFO, INFO_GET_MODE));
    EXPECT_EQ(device.Flash(), flash);
    EXPECT_EQ(device.unlocked(), unlocked);

    EXPECT_EQ(device.PowerCycle(), c.mode_after);
    EXPECT_FALSE(device.dead());
    EXPECT_FALSE(device.unlocked());
    EXPECT_EQ(device.Flash(), flash);
    const auto mode = send(device, GROUP_INFO, INFO_GET_MODE);
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->data, Bytes{c.mode_after});
    // The request that met the power loss is on the line; the one after it never arrived.
    EXPECT_EQ(device.Requests().size(), c.before.size() + 2);
  }
}

// A restart between two blocks: the block before it is acknowledged and
// kept; the firmware comes back locked in its boot loader (the application is
// incomplete), so the next block is refused until the device is unlocked again.
TEST(VirtualDeviceCore, RestartsBetweenBlocks) {
  const Bytes unlock_word(UNLOCK_WORD.begin(), UNLOCK_WORD.end());
  const auto now = SimClock::now();
  DeviceOptions options;
  options.mode = MODE_APPLICATION;
  options.enter_delay = 0ms;
  options.flash_size = 128 * 1024;
  VirtualDevice device(options);
  auto send = [&](uint8_t group, uint8_t command, const Bytes& data = {}) {
    const auto frame = CommandFrame(group, command, data);
    device.Receive(frame.data(), frame.size(), now);
    const auto reply = FirstFrame(device.TakeDue(now));
    return reply ? reply->data : Bytes{};
  };
  const Bytes block(BLOCK_SIZE, 0x3C);
  auto write = [&](uint32_t index) {
    return send(GROUP_BOOT, BOOT_WRITE, Cat({Le32(APP_FLASH_ADDRESS + index * BLOCK_SIZE), Le32(BLOCK_SIZE), block}));
  };
  device.SetFault(GROUP_BOOT, BOOT_WRITE, {.kind = FaultKind::Restart, .arg = std::nullopt, .count = 1, .after = 1});

  EXPECT_EQ(send(GROUP_BOOT, BOOT_ENTER), Bytes{1});
  EXPECT_EQ(send(GROUP_BOOT, BOOT_UNLOCK, unlock_word), Bytes{1});
  EXPECT_EQ(send(GROUP_BOOT, BOOT_ERASE), Bytes{1});
  EXPECT_EQ(write(0), Bytes{1});
  EXPECT_EQ(write(1), Bytes{1}) << "acknowledged before the restart";
  EXPECT_FALSE(device.unlocked());
  EXPECT_EQ(device.mode(now), MODE_UPDATE);
  EXPECT_EQ(write(2), Bytes{0}) << "locked";
  EXPECT_EQ(send(GROUP_BOOT, BOOT_UNLOCK, unlock_word), Bytes{1});
  EXPECT_EQ(write(2), Bytes{1}) << "once only";
  EXPECT_EQ(device.ReadFlash(APP_FLASH_ADDRESS, 3 * BLOCK_SIZE), Cat({block, block, block}));
}

TEST(VirtualDeviceCore, TakesTheUnlockWordFromTheEnvironment) {
  ASSERT_EQ(::setenv(UNLOCK_WORD_SETTING, "ABCDEF", 1), 0);
  DeviceOptions options;
  options.mode = MODE_UPDATE;
  VirtualDevice device(options);
  ::unsetenv(UNLOCK_WORD_SETTING);

  auto unlock = [&](const std::string& word) {
    const auto frame = CommandFrame(GROUP_BOOT, BOOT_UNLOCK, Bytes(word.begin(), word.end()));
    device.Receive(frame.data(), frame.size());
    const auto reply = FirstFrame(device.TakeDue());
    return reply ? reply->data : Bytes{};
  };
  EXPECT_EQ(unlock(std::string(UNLOCK_WORD.begin(), UNLOCK_WORD.end())), Bytes{0});
  EXPECT_EQ(unlock("ABCDEF"), Bytes{1});
}

// A device whose flash holds a different byte pattern in every block, and a
// request sent to it at a time of the test's choosing.
class FaultedDevice {
 public:
  explicit FaultedDevice(uint8_t mode = MODE_APPLICATION) : device_(Options(mode)) {
    Bytes flash(device_.flash_size());
    for (size_t i = 0; i < flash.size(); ++i) flash[i] = static_cast<uint8_t>(i / BLOCK_SIZE * 7 + i % 251);
    device_.LoadFlash(FLASH_BASE, flash);
  }

  VirtualDevice& operator*() { return device_; }
  VirtualDevice* operator->() { return &device_; }

  // The bytes due at `at` after the request.
  Bytes Send(uint8_t group, uint8_t command, const Bytes& data, SimClock::time_point at) {
    const auto frame = CommandFrame(group, command, data);
    device_.Receive(frame.data(), frame.size(), at);
    return device_.TakeDue(at);
  }
  Bytes Read(uint32_t address, SimClock::time_point at) {
    return Send(GROUP_INFO, INFO_READ_FLASH, Cat({Le32(address), Le32(BLOCK_SIZE)}), at);
  }
  Bytes Write(uint32_t address, const Bytes& block, SimClock::time_point at) {
    return Send(GROUP_BOOT, BOOT_WRITE, Cat({Le32(address), Le32(static_cast<uint32_t>(block.size())), block}), at);
  }
  // Update mode, unlocked, the application erased.
  void ReadyForWrites(SimClock::time_point at) {
    Send(GROUP_BOOT, BOOT_ENTER, {}, at);
    Send(GROUP_BOOT, BOOT_UNLOCK, Bytes(UNLOCK_WORD.begin(), UNLOCK_WORD.end()), at);
    Send(GROUP_BOOT, BOOT_ERASE, {}, at);
    ASSERT_TRUE(device_.unlocked());
  }

 private:
  static DeviceOptions Options(uint8_t mode) {
    DeviceOptions options;
    options.mode = mode;
    options.enter_delay = 0ms;
    options.flash_size = 128 * 1024;
    return options;
  }

  VirtualDevice device_;
};

constexpr uint32_t kBlockA = APP_FLASH_ADDRESS + 4 * BLOCK_SIZE;

Bytes DataOf(const Bytes& bytes) {
  const auto frame = FirstFrame(bytes);
  if (!frame || frame->result != RX_FRAME) return {};
  return frame->data;
}

// Faults judged by the bytes of one exchange. Each alters one reply (count 1):
// the same request before and after it is answered soundly, byte for byte.
TEST(VirtualDeviceCore, FaultsAlterTheBytesOfOneReply) {
  using Check = std::function<void(const Bytes& sound, const Bytes& out, FaultedDevice& device)>;
  const struct {
    const char* name;
    uint8_t command;
    FaultKind kind;
    std::optional<uint32_t> arg;
    Check check;
  } cases[] = {
      {"duplicate", INFO_READ_FLASH, FaultKind::Duplicate, std::nullopt,
       [](const Bytes& sound, const Bytes& out, FaultedDevice&) { EXPECT_EQ(out, Cat({sound, sound})); }},
      {"bad escape", INFO_READ_FLASH, FaultKind::BadEscape, std::nullopt,
       [](const Bytes& sound, const Bytes& out, FaultedDevice&) {
         const auto frame = FirstFrame(out);
         ASSERT_TRUE(frame);
         EXPECT_EQ(frame->result, RX_BAD_ESCAPE_OR_SHORT);
         EXPECT_EQ(out.size(), sound.size() + 2);
       }},
      {"endless", INFO_READ_FLASH, FaultKind::Endless, std::nullopt,
       [](const Bytes&, const Bytes& out, FaultedDevice& device) {
         EXPECT_TRUE(out.empty()) << "the reply itself";
         ASSERT_TRUE(device->endless());
         Bytes flow(12000);
         ASSERT_EQ(device->TakeEndless(flow.data(), flow.size()), flow.size());
         EXPECT_EQ(flow.front(), FRAME_START);
         EXPECT_EQ(std::count(flow.begin(), flow.end(), FRAME_END), 0);
         EXPECT_GT(std::count(flow.begin(), flow.end(), FRAME_START), 1) << "overflows again and again";
         device->Reset();
         EXPECT_FALSE(device->endless());
         EXPECT_EQ(device->TakeEndless(flow.data(), flow.size()), 0u);
       }},
      {"short read", INFO_READ_FLASH, FaultKind::WrongLength, 4,
       [](const Bytes&, const Bytes& out, FaultedDevice&) { EXPECT_EQ(DataOf(out), Le32(kBlockA)); }},
      {"wrong address", INFO_READ_FLASH, FaultKind::WrongAddress, std::nullopt,
       [](const Bytes&, const Bytes& out, FaultedDevice& device) {
         const uint32_t next = kBlockA + BLOCK_SIZE;
         EXPECT_EQ(DataOf(out), Cat({Le32(next), device->ReadFlash(next, BLOCK_SIZE)}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultedDevice device;
    const auto now = SimClock::now();
    const Bytes sound = device.Read(kBlockA, now);
    ASSERT_EQ(DataOf(sound), Cat({Le32(kBlockA), device->ReadFlash(kBlockA, BLOCK_SIZE)}));
    device->SetFault(GROUP_INFO, c.command, {.kind = c.kind, .arg = c.arg, .count = 1, .after = 0});
    c.check(sound, device.Read(kBlockA, now), device);
    EXPECT_EQ(device.Read(kBlockA, now), sound) << "once only";
  }
}

// Replies that leave later as sends of their own: the device answers the
// requests that come meanwhile, and the held reply leaves at its time, whole.
TEST(VirtualDeviceCore, LateRepliesLeaveAtTheirTimeWhileTheDeviceAnswersOthers) {
  const struct {
    const char* name;
    FaultKind kind;
    std::optional<uint32_t> arg;
    bool first_on_time;  // the reply itself leaves at once; a copy follows
    std::chrono::milliseconds other_at;  // the next request, answered at once
    std::chrono::milliseconds held_at;   // when the held reply or copy leaves
  } cases[] = {
      // The library waits 2000 ms, then asks again.
      {"late", FaultKind::Delay, std::nullopt, false, 2000ms, 2500ms},
      {"delay:4000", FaultKind::Delay, 4000, false, 2000ms, 4000ms},
      {"duplicate:300", FaultKind::Duplicate, 300, true, 100ms, 300ms},
  };
  const uint32_t block_b = kBlockA + 8 * BLOCK_SIZE;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultedDevice device;
    const auto t0 = SimClock::now();
    const Bytes reply_a = device.Read(kBlockA, t0);
    const Bytes reply_b = device.Read(block_b, t0);
    ASSERT_FALSE(reply_a.empty());
    ASSERT_NE(reply_a, reply_b);
    device->SetFault(GROUP_INFO, INFO_READ_FLASH, {.kind = c.kind, .arg = c.arg, .count = 1, .after = 0});

    EXPECT_EQ(device.Read(kBlockA, t0), c.first_on_time ? reply_a : Bytes{});
    EXPECT_EQ(device.Read(block_b, t0 + c.other_at), reply_b) << "the request meanwhile";
    EXPECT_EQ(device->NextDue(), t0 + c.held_at);
    EXPECT_TRUE(device->TakeDue(t0 + c.held_at - 1ms).empty());
    EXPECT_EQ(device->TakeDue(t0 + c.held_at), reply_a);
    EXPECT_FALSE(device->NextDue()) << "nothing more";
  }
}

// Each write is answered with the reply to the write before it, while the
// firmware acts on each one as usual.
TEST(VirtualDeviceCore, PreviousAnswersWithThePreviousReply) {
  FaultedDevice device(MODE_APPLICATION);
  const auto now = SimClock::now();
  device.ReadyForWrites(now);
  device->SetFault(GROUP_BOOT, BOOT_WRITE, {.kind = FaultKind::Previous, .arg = std::nullopt, .count = kAlways});
  const Bytes block(BLOCK_SIZE, 0x3C);
  const Bytes boot_area = device->ReadFlash(FLASH_BASE, BLOCK_SIZE);

  EXPECT_EQ(DataOf(device.Write(APP_FLASH_ADDRESS, block, now)), Bytes{1}) << "the first: its own";
  EXPECT_EQ(DataOf(device.Write(FLASH_BASE, block, now)), Bytes{1}) << "refused, answered as the one before";
  EXPECT_EQ(device->ReadFlash(FLASH_BASE, BLOCK_SIZE), boot_area) << "still refused";
  EXPECT_EQ(DataOf(device.Write(APP_FLASH_ADDRESS + BLOCK_SIZE, block, now)), Bytes{0}) << "the refusal";
  EXPECT_EQ(device->ReadFlash(APP_FLASH_ADDRESS, 2 * BLOCK_SIZE), Cat({block, block}));

  // A whole reply, address and data, and per command.
  device->SetFault(GROUP_INFO, INFO_READ_FLASH, {.kind = FaultKind::Previous, .arg = std::nullopt, .count = 1,
                                                 .after = 1});
  const Bytes reply_a = device.Read(kBlockA, now);
  EXPECT_EQ(DataOf(reply_a), Cat({Le32(kBlockA), device->ReadFlash(kBlockA, BLOCK_SIZE)}));
  EXPECT_EQ(device.Read(kBlockA + BLOCK_SIZE, now), reply_a);
  EXPECT_EQ(DataOf(device.Read(kBlockA + BLOCK_SIZE, now)),
            Cat({Le32(kBlockA + BLOCK_SIZE), device->ReadFlash(kBlockA + BLOCK_SIZE, BLOCK_SIZE)}));
}

// An acknowledged write whose bytes never reach the flash; the writes around
// it are stored.
TEST(VirtualDeviceCore, UnstoredWriteIsAcknowledgedButLeavesTheFlash) {
  FaultedDevice device(MODE_APPLICATION);
  const auto now = SimClock::now();
  device.ReadyForWrites(now);
  device->SetFault(GROUP_BOOT, BOOT_WRITE, {.kind = FaultKind::Unstored, .arg = std::nullopt, .count = 1, .after = 1});
  const Bytes block(BLOCK_SIZE, 0x3C);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(DataOf(device.Write(APP_FLASH_ADDRESS + i * BLOCK_SIZE, block, now)), Bytes{1}) << "block " << i;
  }
  EXPECT_EQ(device->ReadFlash(APP_FLASH_ADDRESS, 3 * BLOCK_SIZE), Cat({block, Bytes(BLOCK_SIZE, 0xFF), block}));
  // A write the firmware refuses stays refused.
  device->SetFault(GROUP_BOOT, BOOT_WRITE, {.kind = FaultKind::Unstored, .arg = std::nullopt, .count = 1});
  EXPECT_EQ(DataOf(device.Write(FLASH_BASE, block, now)), Bytes{0});
}

// The two identification answers, judged the way the library's probes judge
// them: at fixed positions of the raw reply.
TEST(VirtualDevicePty, AnswersIdentificationAsConfigured) {
  kelvor::test::Watchdog watchdog(60s, "identification");
  const struct {
    const char* name;
    uint8_t command;
    Answer answer;
  } cases[] = {
      {"id ok", INFO_GET_ID, Answer::Ok},
      {"id wrong", INFO_GET_ID, Answer::Wrong},
      {"id silent", INFO_GET_ID, Answer::Silent},
      {"device info ok", INFO_GET_DEVICE_INFO, Answer::Ok},
      {"device info wrong", INFO_GET_DEVICE_INFO, Answer::Wrong},
      {"device info silent", INFO_GET_DEVICE_INFO, Answer::Silent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PtyOptions options;
    (c.command == INFO_GET_ID ? options.device.id : options.device.device_info) = c.answer;
    PtyDevice host(options);
    Port port(host.slave_path());
    port.Send(CommandFrame(GROUP_INFO, c.command));

    const auto reply = port.Read(c.answer == Answer::Silent ? kSilence : kReplyWait);
    if (c.answer == Answer::Silent) {
      EXPECT_FALSE(reply);
      continue;
    }
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->result, RX_FRAME);
    // Raw positions count from the byte after FRAME_START.
    const size_t first = c.command == INFO_GET_ID ? 3 : 19;
    const std::string code = c.command == INFO_GET_ID ? FAMILY_CODE : BOARD_CODE;
    ASSERT_GE(reply->raw.size(), 1 + first + code.size());
    const std::string found(reply->raw.begin() + 1 + static_cast<ptrdiff_t>(first),
                            reply->raw.begin() + 1 + static_cast<ptrdiff_t>(first + code.size()));
    EXPECT_EQ(found == code, c.answer == Answer::Ok) << found;
    if (c.command == INFO_GET_DEVICE_INFO) {
      EXPECT_EQ(reply->data.size(), DEVICE_INFO_LENGTH);
    }
  }
}

// A client may close the port and open it again; the line stays usable.
TEST(VirtualDevicePty, ServesAClientThatReopensThePort) {
  kelvor::test::Watchdog watchdog(60s, "reopen");
  const auto link = ::testing::TempDir() + "kelvor-sim-link-" + std::to_string(::getpid());
  PtyOptions options;
  options.link_path = link;
  {
    PtyDevice host(options);
    EXPECT_EQ(host.port_path(), link);
    for (int round = 0; round < 3; ++round) {
      Port port(link);
      port.Send(CommandFrame(GROUP_INFO, INFO_GET_MODE));
      const auto reply = port.Read(kReplyWait);
      ASSERT_TRUE(reply) << "round " << round;
      EXPECT_EQ(reply->data, Bytes{MODE_APPLICATION});
    }
    EXPECT_EQ(host.Requests().size(), 3u);
  }
  EXPECT_NE(::access(link.c_str(), F_OK), 0) << "link left behind";
}

// Unplugged as a request arrives: that request is acted on but never
// answered, the client's port hangs up and the link goes.
TEST(VirtualDevicePty, UnpluggedLeavesTheLine) {
  kelvor::test::Watchdog watchdog(60s, "unplug");
  const auto link = ::testing::TempDir() + "kelvor-sim-unplug-" + std::to_string(::getpid());
  PtyOptions options;
  options.link_path = link;
  options.device.mode = MODE_UPDATE;
  PtyDevice host(options);
  host.SetFault(GROUP_INFO, INFO_GET_MODE, {.kind = FaultKind::Unplug, .arg = std::nullopt, .count = 1, .after = 1});
  Port port(link);
  port.Send(CommandFrame(GROUP_INFO, INFO_GET_MODE));
  const auto first = port.Read(kReplyWait);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, Bytes{MODE_UPDATE});

  port.Send(CommandFrame(GROUP_INFO, INFO_GET_MODE));
  EXPECT_TRUE(port.HungUp(kReplyWait));
  EXPECT_TRUE(host.device().unplugged());
  EXPECT_EQ(host.Requests().size(), 2u);
  EXPECT_NE(::access(link.c_str(), F_OK), 0) << "link left behind";
}

// Each fault alters exactly one reply (count 1); the next one is sound again.
TEST(VirtualDevicePty, ScriptedFaultsAlterTheirReplies) {
  kelvor::test::Watchdog watchdog(120s, "faults");
  using Check = std::function<void(Port&)>;
  auto expect_mode_reply = [](const std::optional<Captured>& reply) {
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->result, RX_FRAME);
    EXPECT_EQ(reply->group, GROUP_INFO);
    EXPECT_EQ(reply->command, INFO_GET_MODE);
    EXPECT_EQ(reply->data, Bytes{MODE_APPLICATION});
  };
  const struct {
    const char* name;
    uint8_t group;
    uint8_t command;
    Fault fault;
    Check first;  // reads and judges the altered reply
  } cases[] = {
      {"no reply", GROUP_INFO, INFO_GET_MODE, {.kind = FaultKind::NoReply, .arg = std::nullopt, .count = 1},
       [](Port& port) { EXPECT_FALSE(port.Read(kSilence)); }},
      {"late", GROUP_INFO, INFO_GET_MODE, {.kind = FaultKind::Delay, .arg = 1500, .count = 1},
       [&](Port& port) {
         EXPECT_FALSE(port.Read(300ms)) << "came early";
         expect_mode_reply(port.Read(kReplyWait));
       }},
      {"status", GROUP_BOOT, BOOT_ENTER, {.kind = FaultKind::Status, .arg = 7, .count = 1},
       [](Port& port) {
         const auto reply = port.Read(kReplyWait);
         ASSERT_TRUE(reply);
         EXPECT_EQ(reply->data, Bytes{7});
       }},
      {"wrong length", GROUP_INFO, INFO_GET_MODE, {.kind = FaultKind::WrongLength, .arg = std::nullopt, .count = 1},
       [](Port& port) {
         const auto reply = port.Read(kReplyWait);
         ASSERT_TRUE(reply);
         ASSERT_EQ(reply->result, RX_FRAME);
         EXPECT_EQ(reply->data.size(), 2u);
       }},
      {"bad crc", GROUP_INFO, INFO_GET_MODE, {.kind = FaultKind::BadCrc, .arg = std::nullopt, .count = 1},
       [](Port& port) {
         const auto reply = port.Read(kReplyWait);
         ASSERT_TRUE(reply);
         EXPECT_EQ(reply->result, RX_BAD_CRC);
       }},
      {"garbage", GROUP_INFO, INFO_GET_MODE, {.kind = FaultKind::Garbage, .arg = std::nullopt, .count = 1},
       [&](Port& port) {
         const auto reply = port.Read(kReplyWait);
         ASSERT_TRUE(reply);
         EXPECT_FALSE(reply->before.empty());
         EXPECT_NE(std::find(reply->before.begin(), reply->before.end(), FRAME_END), reply->before.end());
         expect_mode_reply(reply);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PtyDevice host;
    host.SetFault(c.group, c.command, c.fault);
    Port port(host.slave_path());

    port.Send(CommandFrame(c.group, c.command));
    c.first(port);

    port.Send(CommandFrame(c.group, c.command));
    const auto second = port.Read(kReplyWait);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->result, RX_FRAME);
    EXPECT_TRUE(second->before.empty());
    EXPECT_EQ(second->data.size(), 1u);
    EXPECT_EQ(second->data, Bytes{c.group == GROUP_BOOT ? uint8_t{1} : MODE_APPLICATION});
  }
}

}  // namespace
}  // namespace kelvor::sim
