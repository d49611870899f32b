// The wire trace against the real library and the virtual device on a
// pseudo-terminal: what a whole update leaves in the trace, faults on the
// line, the size bound, the keys kept out, and silence with the trace off.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Kelvor_MCU_Update.h"
#include "command_exchange.h"
#include "protocol.h"
#include "pty_device.h"
#include "test_clocks.h"
#include "test_support.h"
#include "wire_trace.h"

namespace kelvor::test {
namespace {

using namespace std::chrono_literals;
using sim::Fault;
using sim::FaultKind;

// 65536 + 3 * 512 + 100 = 67172 bytes; the whole-update test expects four application writes for
// this image, plus one for the info block.
constexpr uint32_t kImageSize = 65536 + 3 * 512 + 100;  // four blocks, the last one short

// Keys other than the defaults, both set for the library and the device; the
// seal holds every reserved byte value so that its frame escapes them.
constexpr char kUnlockText[] = "Qz7Xw9";
// The 32 hex digits parse to 16 bytes, which is the data=16 the BOOT_FINISH line shows in the
// trace.
constexpr char kSealText[] = "F0F1F2F3A1B2C3D4E5F60718293A4B5C";

// Reads the text two hex digits at a time, so "F0F1" gives 0xF0 then 0xF1; it relies on the text
// having an even number of digits.
std::vector<uint8_t> SealBytes() {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < std::strlen(kSealText); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoul(std::string(kSealText + i, 2), nullptr, 16)));
  }
  return bytes;
}

// Writes two digits per byte, with the separator only between bytes: {0xF0, 0x03} with ":" in
// upper case gives "F0:03". Four chars hold two digits and the terminator.
std::string Hex(const std::vector<uint8_t>& bytes, const std::string& separator, bool upper) {
  std::string out;
  char digits[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += separator;
    std::snprintf(digits, sizeof digits, upper ? "%02X" : "%02x", bytes[i]);
    out += digits;
  }
  return out;
}

// Escapes bytes the way the frames on the wire do: each byte from FRAME_ESCAPE through
// FRAME_RESERVED_LAST becomes the escape byte followed by its offset from it. As in the
// hand-written frames, 0xF3 travels as F0 03.
std::vector<uint8_t> Escaped(const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> out;
  for (const uint8_t b : bytes) {
    if (b >= FRAME_ESCAPE && b <= FRAME_RESERVED_LAST) {
      out.push_back(FRAME_ESCAPE);
      out.push_back(static_cast<uint8_t>(b - FRAME_ESCAPE));
    } else {
      out.push_back(b);
    }
  }
  return out;
}

// Every form a key could take in a text: raw bytes, hex of the plain and the
// escaped bytes, upper and lower case, with and without separators.
void ExpectNoKey(const std::string& text, const std::vector<uint8_t>& key, const char* what) {
  // The unlock word is printable text, so the trace could hold it verbatim as well as in hex.
  const std::string raw(key.begin(), key.end());
  EXPECT_EQ(text.find(raw), std::string::npos) << what << " as raw bytes";
  // The escaped form matters because the trace prints wire bytes, where a seal byte such as 0xF1
  // appears as F0 01. That makes 2 forms × 5 separators × 2 cases, so 20 hex searches in addition
  // to the raw one.
  for (const auto& form : {key, Escaped(key)}) {
    for (const char* separator : {"", " ", ":", "-", ", "}) {
      for (const bool upper : {true, false}) {
        const std::string hex = Hex(form, separator, upper);
        EXPECT_EQ(text.find(hex), std::string::npos) << what << " as hex \"" << hex << "\"";
      }
    }
  }
}

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Splits on newlines; a last line without a newline is still kept, and no empty entry follows it.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Each line counts once, however often the part appears in it; the bool from the comparison adds 0
// or 1.
size_t CountLines(const std::vector<std::string>& lines, const std::string& part) {
  size_t n = 0;
  for (const auto& line : lines) n += line.find(part) != std::string::npos;
  return n;
}

// The update as the front ends run it; the name of the step that failed, or "done".
std::string RunUpdate() {
  // Each call returns 1 on success. The two loops repeat a step until its Is...Finish call returns
  // 1; percent is filled in but never checked.
  if (MCU_Update_EnterUpdateModeAndEraseFlash() != 1) return "enter";
  if (MCU_Update_Start() != 1) return "start";
  int32_t percent = 0;
  do {
    if (MCU_Update_DoUpdate() != 1) return "write";
  } while (MCU_Update_IsUpdateFinish(&percent) != 1);
  if (MCU_Update_Check_Start() != 1) return "check start";
  do {
    if (MCU_Update_DoCheck() != 1) return "check";
  } while (MCU_Update_IsCheckFinish(&percent) != 1);
  if (MCU_Update_Finish() != 1) return "finish";
  if (MCU_Update_Reboot() != 1) return "reboot";
  return "done";
}

class WireTrace : public ::testing::Test {
 protected:
  // The library takes its port path, keys and trace file from the environment. TRACE_MAX_SETTING
  // is unset so that a bound set by an earlier test does not carry over.
  void SetUp() override {
    link_ = (dir_.path() / "port").string();
    trace_ = dir_.path() / "trace.txt";
    setenv("KELVOR_MCU_PORT", link_.c_str(), 1);
    setenv("KELVOR_MCU_UNLOCK_WORD", kUnlockText, 1);
    setenv("KELVOR_MCU_FINISH_SEAL", kSealText, 1);
    setenv(TRACE_SETTING, trace_.string().c_str(), 1);
    unsetenv(TRACE_MAX_SETTING);
    image_ = MakeImage(kImageSize);
    image_path_ = dir_.Write("image.BIN", image_).string();
    clock_.emplace(fast_);
  }
  // Disconnects before the device is destroyed and removes the clock override after both.
  // Unsetting every variable leaves the next test the defaults.
  void TearDown() override {
    MCU_Update_Disconnect();
    device_.reset();
    clock_.reset();
    for (const char* name : {"KELVOR_MCU_PORT", "KELVOR_MCU_UNLOCK_WORD", "KELVOR_MCU_FINISH_SEAL", TRACE_SETTING,
                             TRACE_MAX_SETTING}) {
      unsetenv(name);
    }
  }

  // Builds a device in update mode with 256 KiB of flash at the link path, optionally arming one
  // fault on a GROUP_BOOT command. It then connects and loads the image, so a test starts ready to
  // run RunUpdate.
  void Plug(std::optional<std::pair<uint8_t, Fault>> fault = {}) {
    sim::PtyOptions options;
    options.device.mode = MODE_UPDATE;
    options.device.flash_size = 256 * 1024;
    options.link_path = link_;
    device_ = std::make_unique<sim::PtyDevice>(options);
    if (fault) device_->SetFault(GROUP_BOOT, fault->first, fault->second);
    ASSERT_EQ(MCU_Update_Connect(), 1);
    ASSERT_EQ(MCU_Update_LoadBinFile(image_path_.c_str(), nullptr, 0), 1);
  }

  // Ends the connection (which writes out the trace) and returns the trace.
  std::string Finished() {
    MCU_Update_Disconnect();
    return ReadAll(trace_);
  }

  Watchdog watchdog_{std::chrono::seconds(120), "wire trace test"};
  TempDir dir_;
  std::string link_;
  std::filesystem::path trace_;
  std::vector<uint8_t> image_;
  std::string image_path_;
  QuickPauseClock fast_;
  // Optional so that SetUp can install the override after fast_ exists and TearDown can drop it at
  // a chosen point.
  std::optional<ClockOverride> clock_;
  std::unique_ptr<sim::PtyDevice> device_;
};

// A full update under the trace. It checks the connection events, that every command has matching
// TX and RX counts, the write and reply layouts, and that neither key shows up in any form.
TEST_F(WireTrace, WholeUpdateHasALinePerFrameEachWayAndNoKey) {
  Plug();
  ASSERT_EQ(RunUpdate(), "done");
  const std::string text = Finished();
  const auto lines = Lines(text);

  EXPECT_EQ(CountLines(lines, "-- port opened " + link_), 1u) << text;
  EXPECT_EQ(CountLines(lines, "-- probe INFO_GET_ID: window 1000 ms"), 1u);
  EXPECT_EQ(CountLines(lines, "-- probe INFO_GET_ID: answered"), 1u);
  EXPECT_EQ(CountLines(lines, "-- port closed"), 1u);
  // Every request has its reply: as many frames each way, command by command.
  EXPECT_EQ(CountLines(lines, " TX "), CountLines(lines, " RX "));
  for (const char* name : {"INFO_GET_ID", "INFO_GET_MODE", "BOOT_UNLOCK", "BOOT_ERASE", "BOOT_WRITE",
                           "INFO_READ_FLASH", "BOOT_FINISH", "BOOT_REBOOT"}) {
    const size_t sent = CountLines(lines, std::string(" TX ") + name + " ");
    EXPECT_GE(sent, 1u) << name;
    EXPECT_EQ(CountLines(lines, std::string(" RX ") + name + " "), sent) << name;
  }
  // Four application blocks and the info block, each with its address.
  EXPECT_EQ(CountLines(lines, " TX BOOT_WRITE "), 5u);
  // data=520 is 8 bytes of address and count plus 512 bytes of image; the first application block
  // goes to 0x08010000.
  EXPECT_EQ(CountLines(lines, " TX BOOT_WRITE data=520 addr=0x08010000 count=512 bytes="), 1u) << text;
  // Seven bytes: start, target, group, command, the status byte, CRC and end, with nothing
  // escaped.
  EXPECT_EQ(CountLines(lines, " RX BOOT_WRITE data=1 status=0x01 bytes=7: F1 03 03 04 01"), 5u) << text;
  EXPECT_EQ(CountLines(lines, " TX INFO_READ_FLASH data=8 addr=0x08010000 count=512 bytes="), 1u);
  // data=6 is the length of kUnlockText; the bytes themselves are replaced by the redaction
  // marker.
  EXPECT_EQ(CountLines(lines, " TX BOOT_UNLOCK data=6 bytes=<redacted "), 1u);
  EXPECT_EQ(CountLines(lines, " TX BOOT_FINISH data=16 bytes=<redacted "), 1u);
  // Long frames are cut, with the full count.
  EXPECT_GE(CountLines(lines, " more)"), 5u);
  // Each line starts with a UTC timestamp: year-month-day with '-' at index 4, 'T' at index 10,
  // milliseconds and 'Z' at index 23. Then come the milliseconds since connect and the event.
  for (const auto& line : lines) {
    // wall clock, ms since connect, then the event or frame
    EXPECT_TRUE(line.size() > 40 && line[4] == '-' && line[10] == 'T' && line[23] == 'Z' &&
                line.find(" ms ") != std::string::npos)
        << line;
  }

  ExpectNoKey(text, std::vector<uint8_t>(kUnlockText, kUnlockText + std::strlen(kUnlockText)), "unlock word");
  ExpectNoKey(text, SealBytes(), "finish seal");
}

// One line fault: the BOOT command it is armed on, the fault, and the one or two trace events it
// must leave.
struct LineFault {
  const char* name;
  uint8_t command;
  Fault fault;
  const char* expected;   // an event of the trace
  const char* expected2;  // and another, or null
};
// Lets gtest print a parameter by its name rather than as raw bytes.
std::ostream& operator<<(std::ostream& os, const LineFault& c) { return os << c.name; }

class WireTraceFault : public WireTrace, public ::testing::WithParamInterface<LineFault> {};

// With a fault armed, the update must not reach "done", and the fault's events must still be in
// the trace written at disconnect.
TEST_P(WireTraceFault, AppearsInTheTrace) {
  const LineFault& c = GetParam();
  Plug(std::make_pair(c.command, c.fault));
  EXPECT_NE(RunUpdate(), "done");
  if (c.fault.kind == FaultKind::Delay) {
    // Once the late reply has left the device, a reply to another command
    // comes behind it on the line: then the receiver has handed the late one on.
    while (device_->device().NextDue()) std::this_thread::sleep_for(10ms);
    uint8_t status = 0;
    // A further exchange makes the receiver meet the late BOOT_WRITE reply and log it as stray.
    ASSERT_EQ(DefaultExchange().GetStatus(&status), 1);
  }
  const std::string text = Finished();
  EXPECT_NE(text.find(c.expected), std::string::npos) << text;
  if (c.expected2) {
    EXPECT_NE(text.find(c.expected2), std::string::npos) << text;
  }
}

// The delay of 2300 exceeds the 2000 ms reply window in the expected text, so the reply comes late
// and is dropped as stray. Each kind of fault is matched to the receiver result number that the
// trace shows for it.
INSTANTIATE_TEST_SUITE_P(
    LineFaults, WireTraceFault,
    ::testing::Values(
        LineFault{"bad_crc", BOOT_WRITE, Fault{.kind = FaultKind::BadCrc, .arg = {}, .count = 1},
                  "-- frame dropped: receiver result -8 (bad CRC)",
                  "-- time-out: no reply to BOOT_WRITE within 2000 ms"},
        LineFault{"bad_escape", BOOT_WRITE, Fault{.kind = FaultKind::BadEscape, .arg = {}, .count = 1},
                  "-- frame dropped: receiver result -7", nullptr},
        LineFault{"late", BOOT_WRITE, Fault{.kind = FaultKind::Delay, .arg = 2300, .count = 1},
                  "-- time-out: no reply to BOOT_WRITE within 2000 ms",
                  "-- stray reply BOOT_WRITE (1 so far): no exchange was waiting for it; dropped"},
        LineFault{"endless", BOOT_WRITE, Fault{.kind = FaultKind::Endless, .arg = {}, .count = 1},
                  "-- frame dropped: receiver result -9", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// With a 4096-byte bound, the trace stops at the bound while the update itself still completes.
TEST_F(WireTrace, EndsAtTheBoundWithALineSayingSo) {
  setenv(TRACE_MAX_SETTING, "4096", 1);
  Plug();
  ASSERT_EQ(RunUpdate(), "done");  // the update goes on without its trace
  const std::string text = Finished();
  // The bound covers the final "trace ends" line too, so the whole file stays within 4096 bytes.
  EXPECT_LE(text.size(), 4096u);
  const auto lines = Lines(text);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("-- trace ends: KELVOR_MCU_TRACE_MAX (4096 bytes) reached"), std::string::npos)
      << lines.back();
  EXPECT_EQ(CountLines(lines, "trace ends"), 1u);
}

// With the trace setting unset, a full update must print nothing to stdout or stderr and must
// create no trace file.
TEST_F(WireTrace, OffWritesNothingAnywhere) {
  unsetenv(TRACE_SETTING);
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  Plug();
  const std::string outcome = RunUpdate();
  MCU_Update_Disconnect();
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(outcome, "done");
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  EXPECT_FALSE(std::filesystem::exists(trace_));
}

// The formatter alone: what each kind of frame shows.
struct FormatCase {
  TraceDirection direction;
  uint8_t group, command;
  std::vector<uint8_t> data;
  const char* expected;
};

TEST(WireTraceFormat, ShowsTheDecodedFieldsAndCutsLongFrames) {
  // The first eight bytes are the address and count, low byte first: 00 02 01 08 is 0x08010200 and
  // 00 02 00 00 is 512. The 512 fill bytes of 0xF1 each escape to two bytes, so the wire is 1 + 3
  // + 8 + 1024 + 1 + 1 = 1038 bytes when the CRC needs no escape.
  std::vector<uint8_t> write = {0x00, 0x02, 0x01, 0x08, 0x00, 0x02, 0x00, 0x00};
  write.resize(8 + 512, 0xF1);
  const FormatCase cases[] = {
      {TraceDirection::ToDevice, GROUP_INFO, INFO_GET_ID, {}, "TX INFO_GET_ID data=0 bytes=6: F1 03 02 03 "},
      {TraceDirection::FromDevice, GROUP_INFO, INFO_GET_STATUS, {0x07}, "RX INFO_GET_STATUS data=1 status=0x07 bytes="},
      {TraceDirection::ToDevice, GROUP_BOOT, BOOT_WRITE, write,
       "TX BOOT_WRITE data=520 addr=0x08010200 count=512 bytes=1038: F1 03 03 04 00 02 01 08 00 02 00 00 F0 01"},
      {TraceDirection::ToDevice, 0x09, 0x7F, {}, "TX group 0x09 command 0x7F data=0"},
      {TraceDirection::ToDevice, GROUP_BOOT, BOOT_UNLOCK, {'a', 'b', 'c', 'd', 'e', 'f'},
       "TX BOOT_UNLOCK data=6 bytes=<redacted 12 bytes>"},
      {TraceDirection::FromDevice, GROUP_BOOT, BOOT_FINISH, {0x01}, "RX BOOT_FINISH data=1 status=0x01 bytes=7: F1"},
      {TraceDirection::FromDevice, GROUP_BOOT, BOOT_FINISH, {0x01, 0x02}, "RX BOOT_FINISH data=2 bytes=<redacted"},
  };
  for (const FormatCase& c : cases) {
    // Builds the frame as the library sends it: target, group, command and data, then the CRC from
    // Crc8Nibble, all escaped, between start and end.
    std::vector<uint8_t> payload = {TARGET_MCU, c.group, c.command};
    payload.insert(payload.end(), c.data.begin(), c.data.end());
    payload.push_back(Crc8Nibble(payload.data(), static_cast<uint32_t>(payload.size())));
    std::vector<uint8_t> wire = {FRAME_START};
    for (const uint8_t b : Escaped(payload)) wire.push_back(b);
    wire.push_back(FRAME_END);
    const std::string line = FormatTraceFrame({.direction = c.direction,
                                               .target = TARGET_MCU,
                                               .group = c.group,
                                               .command = c.command,
                                               .data = c.data.data(),
                                               .data_length = static_cast<uint32_t>(c.data.size()),
                                               .wire = wire.data(),
                                               .wire_length = static_cast<uint32_t>(wire.size())});
    // rfind at position 0 succeeds only when the line begins with the expected text.
    EXPECT_EQ(line.rfind(c.expected, 0), 0u) << line;
    // At most TRACE_HEX_BYTES_MAX bytes in hex, then the rest counted.
    if (wire.size() > TRACE_HEX_BYTES_MAX && line.find("redacted") == std::string::npos) {
      EXPECT_NE(line.find(" ... (" + std::to_string(wire.size() - TRACE_HEX_BYTES_MAX) + " more)"),
                std::string::npos)
          << line;
    }
  }
}

}  // namespace
}  // namespace kelvor::test
