// Serial link: connecting, the identification probes, the receiver thread and
// stopping it, on the virtual device's pty and, for exact timing and failures,
// on an in-memory line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include "Kelvor_MCU_Update.h"
#include "command_exchange.h"
#include "fake_line.h"
#include "pty_device.h"
#include "ser2net.h"
#include "serial_link.h"
#include "test_support.h"
#include "test_clocks.h"

namespace kelvor::test {
namespace {

using namespace std::chrono_literals;

class SerialLinkFake : public ::testing::Test {
 protected:
  void SetUp() override {
    line.read_timeout = 50ms;
    line.Install();
  }
  void TearDown() override { MCU_Update_Disconnect(); }
  std::vector<uint8_t> Commands() {
    std::vector<uint8_t> commands;
    for (const Request& r : line.Requests()) commands.push_back(r.command);
    return commands;
  }
  Watchdog watchdog{120s, "serial link test"};
  FakeLine line;
};

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST_F(SerialLinkFake, ProbesDecideTheConnection) {
  const Bytes good_id = CommandFrame(GROUP_INFO, INFO_GET_ID, GoodIdData());
  const Bytes good_info = CommandFrame(GROUP_INFO, INFO_GET_DEVICE_INFO, GoodDeviceInfoData());
  Bytes wrong_family = GoodIdData();
  wrong_family[4] = '9';
  Bytes escaped_first = GoodIdData();
  escaped_first.insert(escaped_first.begin(), 0xF2);  // escaped on the wire: shifts the code positions
  const Bytes overlong = Join({{0xF1}, Bytes(40, 0x55)});

  struct Case {
    const char* what;
    Bytes id_answer;
    Bytes info_answer;
    int32_t result;
    std::vector<uint8_t> commands;
  };
  const std::vector<Case> cases = {
      {"first probe answers", good_id, good_info, 1, {INFO_GET_ID}},
      {"second probe after a silent first", {}, good_info, 1, {INFO_GET_ID, INFO_GET_DEVICE_INFO}},
      {"wrong family, then the board", CommandFrame(GROUP_INFO, INFO_GET_ID, wrong_family), good_info, 1,
       {INFO_GET_ID, INFO_GET_DEVICE_INFO}},
      {"an overlong reply is given up, the next one counts", Join({overlong, good_id}), {}, 1, {INFO_GET_ID}},
      {"an escaped byte before the code", CommandFrame(GROUP_INFO, INFO_GET_ID, escaped_first), {}, -11,
       {INFO_GET_ID, INFO_GET_DEVICE_INFO}},
      {"silent line", {}, {}, -11, {INFO_GET_ID, INFO_GET_DEVICE_INFO}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    line.ClearWritten();
    line.SetResponder([&](const Request& r) {
      return r.command == INFO_GET_ID ? c.id_answer : c.info_answer;
    });
    // Where a probe must end before its window, the window lasts 10 s.
    const bool prompt = c.result == 1 && c.commands.size() == 2 && c.id_answer.size() > 0;
    StretchedClock slow(10);
    std::optional<ClockOverride> use;
    if (prompt) use.emplace(slow);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(MCU_Update_Connect(), c.result);
    EXPECT_EQ(Commands(), c.commands);
    EXPECT_EQ(DefaultLink().Port() != nullptr, c.result == 1);
    if (prompt) {
      // A wrong answer ends the first probe when it is complete, not at the window's end.
      EXPECT_LT(ElapsedMs(start), 5000);
    }
    MCU_Update_Disconnect();
  }
}

// The first probe's answer arrives only during the second probe, ahead of the
// board's: it decides the second probe, which then fails.
TEST_F(SerialLinkFake, ALateFirstAnswerDecidesTheSecondProbe) {
  line.SetResponder([](const Request& r) {
    if (r.command == INFO_GET_ID) return Bytes{};
    return Join({CommandFrame(GROUP_INFO, INFO_GET_ID, GoodIdData()),
                 CommandFrame(GROUP_INFO, INFO_GET_DEVICE_INFO, GoodDeviceInfoData())});
  });
  EXPECT_EQ(MCU_Update_Connect(), -11);
  EXPECT_EQ(Commands(), (std::vector<uint8_t>{INFO_GET_ID, INFO_GET_DEVICE_INFO}));
}

TEST_F(SerialLinkFake, OpensUnderTheSecondNameAndFailsCleanly) {
  line.refuse_open_name_1 = true;
  ASSERT_EQ(MCU_Update_Connect(), 1);
  EXPECT_EQ(line.opened_names, std::vector<std::string>{"\\\\.\\COM6"});
  MCU_Update_Disconnect();

  line.refuse_all_opens = true;
  EXPECT_EQ(MCU_Update_Connect(), -1);
  line.refuse_all_opens = false;
  line.fail_configure = true;
  EXPECT_EQ(MCU_Update_Connect(), -1);
  EXPECT_EQ(DefaultLink().Port(), nullptr);
}

TEST_F(SerialLinkFake, ReconnectAndDisconnectInAnyState) {
  MCU_Update_Disconnect();
  MCU_Update_Disconnect();
  ASSERT_EQ(MCU_Update_Connect(), 1);
  ASSERT_EQ(MCU_Update_Connect(), 1);  // ends the first connection, then connects anew
  EXPECT_EQ(line.opened_names.size(), 2u);
  EXPECT_TRUE(DefaultLink().Running());
  line.SetResponder([](const Request&) { return Bytes{}; });
  EXPECT_EQ(MCU_Update_Connect(), -11);  // a failed reconnect leaves nothing running
  EXPECT_FALSE(DefaultLink().Running());
  EXPECT_EQ(DefaultLink().Port(), nullptr);
  MCU_Update_Disconnect();
}

TEST_F(SerialLinkFake, StopBeforeTheReceiverHasStartedStillEndsIt) {
  // Pauses take no real time here, so Connect's wait for the receiver runs
  // out at once and often returns before the thread has set its run flag.
  SteppingClock instant(10000);
  ClockOverride use(instant);
  int before_start = 0;
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(MCU_Update_Connect(), 1);
    before_start += !DefaultLink().Running();
    if (i % 2) {
      ASSERT_EQ(MCU_Update_Connect(), 1);
    }
    MCU_Update_Disconnect();
    ASSERT_FALSE(DefaultLink().Running());
  }
#if !defined(__SANITIZE_THREAD__)  // the thread sanitizer lets a new thread run first
  EXPECT_GT(before_start, 0) << "the race was never exercised";
#else
  (void)before_start;
#endif
}

// A host that returns from main while connected, before the receiver thread
// has started: the link's static destructor must end the thread, not wait for
// it for ever. Each round is a fresh child process (re-run, not forked, so
// that it carries none of this process's threads) that exits right after
// Connect; ctest's time-out is the watchdog.
TEST_F(SerialLinkFake, ExitRightAfterConnectNeverHangs) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SteppingClock instant(10000);  // Connect's wait for the receiver runs out at once
  ClockOverride use(instant);
  for (int round = 0; round < 30; ++round) {
    EXPECT_EXIT(std::exit(MCU_Update_Connect() == MCU_CONNECT_OK ? 0 : 3), ::testing::ExitedWithCode(0), "")
        << "round " << round;
  }
}

// The same link against the virtual device on a real pseudo-terminal.
class SerialLinkPty : public ::testing::Test {
 protected:
  void Start(sim::DeviceOptions options = {}) {
    device = std::make_unique<sim::PtyDevice>(sim::PtyOptions{.device = options, .link_path = {}});
    setenv("KELVOR_MCU_PORT", device->port_path().c_str(), 1);
  }
  void TearDown() override {
    MCU_Update_Disconnect();
    unsetenv("KELVOR_MCU_PORT");
  }
  Watchdog watchdog{120s, "serial link pty test"};
  std::unique_ptr<sim::PtyDevice> device;
};

// The probes against the virtual device's own answers: the requests it saw,
// the result, a link that serves requests, and a port left free on failure.
TEST_F(SerialLinkPty, ProbesDecideTheConnection) {
  using sim::Answer;
  struct Case {
    const char* what;
    Answer id;
    Answer device_info;
    int32_t result;
    std::vector<uint8_t> commands;
  };
  const Case cases[] = {
      {"first probe answers", Answer::Ok, Answer::Ok, 1, {INFO_GET_ID}},
      {"second probe after a silent first", Answer::Silent, Answer::Ok, 1, {INFO_GET_ID, INFO_GET_DEVICE_INFO}},
      {"wrong family, then the board", Answer::Wrong, Answer::Ok, 1, {INFO_GET_ID, INFO_GET_DEVICE_INFO}},
      {"silent device", Answer::Silent, Answer::Silent, -11, {INFO_GET_ID, INFO_GET_DEVICE_INFO}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::DeviceOptions options;
    options.id = c.id;
    options.device_info = c.device_info;
    Start(options);
    EXPECT_EQ(MCU_Update_Connect(), c.result);
    std::vector<uint8_t> commands;
    for (const auto& r : device->Requests()) commands.push_back(r.command);
    EXPECT_EQ(commands, c.commands);
    if (c.result == 1) {
      int32_t mode = -1;
      EXPECT_EQ(DefaultExchange().GetMode(&mode), 1);
      EXPECT_EQ(mode, 0);
    } else {
      const int fd = ::open(device->port_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the library still holds the port";
      ::close(fd);
    }
    MCU_Update_Disconnect();
  }
}

TEST_F(SerialLinkPty, MissingOrBusyPortFailsAtOnce) {
  setenv("KELVOR_MCU_PORT", "/dev/kelvor-no-such-port", 1);
  EXPECT_EQ(MCU_Update_Connect(), -1);

  Start();
  const int holder = ::open(device->port_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(MCU_Update_Connect(), -1);
  ::close(holder);
  EXPECT_EQ(MCU_Update_Connect(), 1);
  // While connected, nobody else gets the port.
  const int second = ::open(device->port_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (second >= 0) {
    EXPECT_NE(::flock(second, LOCK_EX | LOCK_NB), 0);
    ::close(second);
  }
}

// Counts the receiver's calls to the port the library would open: a receiver
// that pauses a millisecond or more between turns asks at most a few thousand
// times a second, one that spins a hundred times as often, however loaded the
// machine. Counted, not timed.
class CountingPort final : public platform::SerialPort {
 public:
  CountingPort(std::unique_ptr<platform::SerialPort> port, std::atomic<uint64_t>& calls)
      : port_(std::move(port)), calls_(calls) {}
  bool ConfigureLine() override { return port_->ConfigureLine(); }
  bool ConfigureTimeouts() override { return port_->ConfigureTimeouts(); }
  void Purge() override { port_->Purge(); }
  bool WaitingInput(uint32_t& count) override {
    ++calls_;
    return port_->WaitingInput(count);
  }
  void WaitForInput(uint32_t max_ms) override {
    ++calls_;
    port_->WaitForInput(max_ms);
  }
  platform::ReadStatus ReadByte(uint8_t& byte) override {
    ++calls_;
    return port_->ReadByte(byte);
  }
  bool Write(const uint8_t* data, uint32_t length) override { return port_->Write(data, length); }

 private:
  std::unique_ptr<platform::SerialPort> port_;
  std::atomic<uint64_t>& calls_;
};

// Once the far end of the line is gone, every read fails or hangs up at once,
// for ever. On each kind of port the receiver must still pause between turns,
// a request must fail, and Disconnect must end the receiver promptly.
TEST(DeadPort, NeverSpinsAndLetsGoPromptly) {
  Watchdog watchdog(150s, "dead ports");
  struct Row {
    const char* what;
    // Connects, then takes the far end away; gives the count of the port's calls.
    std::function<std::function<uint64_t()>()> connect_then_kill;
  };
  std::unique_ptr<FakeLine> line;
  std::unique_ptr<sim::PtyDevice> device;
  std::unique_ptr<Ser2net> server;
  TempDir dir;
  std::atomic<uint64_t> calls{0};
  const auto count_real_ports = [&calls] {
    platform::SetPortOpener([&calls](const char* name) -> std::unique_ptr<platform::SerialPort> {
      auto port = platform::OpenNamedPort(platform::ResolvePortName(name));
      if (!port) return nullptr;
      return std::make_unique<CountingPort>(std::move(port), calls);
    });
    return [&calls] { return calls.load(); };
  };
  const Row rows[] = {
      {"an in-memory line that hangs up",
       [&]() -> std::function<uint64_t()> {
         line = std::make_unique<FakeLine>();
         line->read_timeout = 50ms;
         line->Install();
         EXPECT_EQ(MCU_Update_Connect(), MCU_CONNECT_OK);
         line->hung_up = true;
         return [&] { return line->PortCalls(); };
       }},
      {"a pty whose device is unplugged",
       [&]() -> std::function<uint64_t()> {
         device = std::make_unique<sim::PtyDevice>(sim::PtyOptions{});
         ::setenv("KELVOR_MCU_PORT", device->port_path().c_str(), 1);
         auto count = count_real_ports();
         EXPECT_EQ(MCU_Update_Connect(), MCU_CONNECT_OK);
         device.reset();  // the pty's master closes: the port hangs up
         return count;
       }},
      {"a network port whose server dies",
       [&]() -> std::function<uint64_t()> {
         device = std::make_unique<sim::PtyDevice>(sim::PtyOptions{});
         server = std::make_unique<Ser2net>(dir, device->port_path());
         ::setenv("KELVOR_MCU_PORT", server->SocketUrl().c_str(), 1);
         auto count = count_real_ports();
         EXPECT_EQ(MCU_Update_Connect(), MCU_CONNECT_OK) << server->Log();
         server->Kill();  // the connection is reset under the library
         return count;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    calls = 0;
    const std::function<uint64_t()> port_calls = row.connect_then_kill();
    const uint64_t before = port_calls();
    std::this_thread::sleep_for(1000ms);
    EXPECT_LT(port_calls() - before, 5000u) << "calls to the port in one idle second";
    {
      ScaledClock fast(20);
      ClockOverride use(fast);
      uint8_t status = 0;
      EXPECT_NE(DefaultExchange().GetStatus(&status), 1);
    }
    const auto start = std::chrono::steady_clock::now();
    MCU_Update_Disconnect();
    // At most one read time-out (600 ms) of the receiver's; a hang is what this catches.
    EXPECT_LT(ElapsedMs(start), 5000) << "Disconnect";
    platform::SetPortOpener(nullptr);
    ::unsetenv("KELVOR_MCU_PORT");
    server.reset();
    device.reset();
    line.reset();
  }
}

TEST(LibraryVersion, BothPointersOrNothing) {
  int32_t major = -1, minor = -1;
  MCU_Update_Get_DLL_Version(&major, nullptr);
  MCU_Update_Get_DLL_Version(nullptr, &minor);
  EXPECT_EQ(major, -1);
  EXPECT_EQ(minor, -1);
  MCU_Update_Get_DLL_Version(&major, &minor);
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 0);
}

}  // namespace
}  // namespace kelvor::test
