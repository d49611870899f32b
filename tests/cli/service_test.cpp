// Field service against the virtual device on a pty: read, verify, erase and
// flash --backup, each checked against the device's flash at its stop.
#include <algorithm>
#include <csignal>

#include "cli_harness.h"

namespace kelvor::test {
namespace {

using namespace std::chrono_literals;

// Offset of the application in both image and flash. Comparisons of the application part start
// here and skip the boot area below it.
constexpr uint32_t kBoot = 0x10000;
constexpr uint32_t kFlashSize = 0x20000;       // 128 application blocks: a short read
constexpr uint32_t kAppSize = 10 * 512 + 300;  // ends in a short block
// Formatted once and passed to every Sim, so the simulated flash has the same length as FlashOf's
// result.
const std::string kFlashSizeArg = "--flash-size=" + std::to_string(kFlashSize);

// ImageA is kBoot plus 5420 bytes: ten full blocks and a short eleventh. ImageB is exactly three
// blocks. Their version texts differ, so outputs show which image the device holds.
std::vector<uint8_t> ImageA() { return MakeImage(kBoot + kAppSize, "KV520A01", 11); }
std::vector<uint8_t> ImageB() { return MakeImage(kBoot + 3 * 512, "KV520B02", 12); }

// The whole flash of a device loaded with `image`: erased beyond it.
std::vector<uint8_t> FlashOf(const std::vector<uint8_t>& image) {
  // 0xFF is the erased state, and the image is copied over its start. Images must not be longer
  // than kFlashSize.
  std::vector<uint8_t> flash(kFlashSize, 0xFF);
  std::copy(image.begin(), image.end(), flash.begin());
  return flash;
}

// What read saves of a device loaded with `image`: up to its last block.
std::vector<uint8_t> ReadOf(const std::vector<uint8_t>& image) {
  std::vector<uint8_t> read = FlashOf(image);
  // Rounds up to whole 512-byte blocks. For ImageA, 70956 bytes become (70956 + 511) / 512 = 139
  // blocks, which is 71168 bytes. The last 212 of them are 0xFF, taken from the erased flash.
  read.resize((image.size() + 511) / 512 * 512);
  return read;
}

// The saved file's padding is 0xFF, the same as erased flash. So flashing the saved file back must
// leave exactly FlashOf(ImageA()), boot area and tail included.
TEST(Service, ReadThenFlashBringsTheFirstImageBackByteForByte) {
  TempDir dir;
  const auto a = dir.Write("a.bin", ImageA());
  const auto b = dir.Write("b.bin", ImageB());
  const auto saved = dir.path() / "saved.bin";
  Sim sim(dir, {kFlashSizeArg, "--load", a.string()});

  const CliRun read = RunCli(dir, {"read", saved.string(), "--port", sim.port()});
  ASSERT_EQ(read.code, 0) << read.out << read.err;
  EXPECT_FALSE(Contains(read.out, "does not give its flash")) << read.out;  // readable in application: no switch
  EXPECT_EQ(ReadBytes(saved), ReadOf(ImageA()));
  EXPECT_TRUE(Contains(read.out, "version KV520A01")) << read.out;

  ASSERT_EQ(RunCli(dir, {"flash", b.string(), "--port", sim.port(), "-q"}).code, 0);
  const CliRun back = RunCli(dir, {"flash", saved.string(), "--port", sim.port(), "-q"});
  ASSERT_EQ(back.code, 0) << back.err;
  EXPECT_EQ(sim.Stop(), FlashOf(ImageA()));
}

TEST(Service, VerifySaysWhereTheDeviceDiffers) {
  TempDir dir;
  const std::vector<uint8_t> image = ImageA();
  const auto a = dir.Write("a.bin", image);
  std::vector<uint8_t> changed = image;
  // The two changes lie in application blocks 3 and 7. The lower address is the one reported
  // first.
  changed[kBoot + 3 * 512 + 5] ^= 0x5A;  // 0x08010605
  changed[kBoot + 7 * 512] ^= 0x01;
  const auto c = dir.Write("c.bin", changed);
  std::vector<uint8_t> other_version = image;
  other_version[0xFFE0 + 7] = '2';  // the info block's version text: KV520A02
  const auto v = dir.Write("v.bin", other_version);
  Sim sim(dir, {kFlashSizeArg, "--load", a.string()});

  const CliRun equal = RunCli(dir, {"verify", a.string(), "--port", sim.port()});
  EXPECT_EQ(equal.code, 0) << equal.out << equal.err;
  const CliRun differs = RunCli(dir, {"verify", c.string(), "--port", sim.port()});
  EXPECT_EQ(differs.code, 7) << differs.out << differs.err;
  EXPECT_TRUE(Contains(differs.err, "first at 0x08010605")) << differs.err;
  // Twelve blocks are compared: the eleven of the application, plus the block holding the info
  // block at 0xFFE0. The v.bin case below shows that this block is compared as well.
  EXPECT_TRUE(Contains(differs.err, "2 of 12 blocks differ")) << differs.err;
  const CliRun info_block = RunCli(dir, {"verify", v.string(), "--port", sim.port()});
  EXPECT_EQ(info_block.code, 7) << info_block.out << info_block.err;
  // 0xFFE0 + 7 = 0xFFE7, the only byte changed in v.bin, so exactly one block differs.
  EXPECT_TRUE(Contains(info_block.err, "first at 0x0800FFE7, 1 of 12 blocks differ")) << info_block.err;
  EXPECT_EQ(sim.Stop(), FlashOf(image)) << "verify writes nothing";
}

// A device that withholds its flash in its application is switched for the
// read and restarted; one found in update mode is left there.
TEST(Service, ReadSwitchesAWithholdingDeviceAndLeavesItAsFound) {
  struct Case {
    const char* mode;
    bool switches;
    const char* mode_after;
  };
  // Mode "0" starts the device in its application and must be switched for the read. Mode "1"
  // starts it in update mode, where the read can happen without a switch.
  for (const Case& c : {Case{"0", true, "application mode"}, Case{"1", false, "update mode"}}) {
    SCOPED_TRACE(c.mode);
    TempDir dir;
    const auto a = dir.Write("a.bin", ImageA());
    const auto saved = dir.path() / "saved.bin";
    Sim sim(dir, {kFlashSizeArg, "--load", a.string(), "--mode", c.mode, "--readable-in-application=false"});
    const CliRun read = RunCli(dir, {"read", saved.string(), "--port", sim.port()});
    ASSERT_EQ(read.code, 0) << read.out << read.err;
    const size_t why = read.out.find("does not give its flash while its application runs");
    EXPECT_EQ(why != std::string::npos, c.switches) << read.out;
    if (c.switches) {
      // The reason for switching must be printed before the switch itself starts.
      EXPECT_LT(why, read.out.find("Entering update mode")) << read.out;
      EXPECT_TRUE(Contains(read.out, "Restarting the device into its application ... done")) << read.out;
    }
    EXPECT_EQ(ReadBytes(saved), ReadOf(ImageA()));
    // A later info run shows the mode the device was left in, which must be the mode it started
    // in.
    const CliRun info = RunCli(dir, {"info", "--port", sim.port()});
    EXPECT_TRUE(Contains(info.out, c.mode_after)) << info.out;
    EXPECT_EQ(sim.Stop(), FlashOf(ImageA()));
  }
}

// Ctrl-C in the middle of a read of a device the run switched: it stops at
// the next block, restarts the device, writes no file and exits with 130.
TEST(Service, InterruptedReadLeavesNoFileAndTheDeviceRestarted) {
  TempDir dir;
  const auto a = dir.Write("a.bin", ImageA());
  const auto saved = dir.path() / "saved.bin";
  Sim sim(dir, {kFlashSizeArg, "--load", a.string(), "--readable-in-application=false", "--baud", "115200"});
  // KELVOR_MCU_PORT is unset, so only --port chooses the device.
  Process read({KELVOR_CLI, "read", saved.string(), "--port", sim.port()}, {{"KELVOR_MCU_PORT", std::nullopt}},
               dir.path() / "read.out", dir.path() / "read.err");
  ASSERT_TRUE(read.WaitForOutput([](const std::string& out) { return Contains(out, "Reading"); }, 60s))
      << read.Out() << read.Err();
  // The signal is sent only once "Reading" has appeared, so it lands after the switch into update
  // mode.
  read.Signal(SIGINT);
  EXPECT_EQ(read.Wait(60s), 130) << read.Out() << read.Err();
  EXPECT_TRUE(Contains(read.Out(), "Restarting the device into its application ... done")) << read.Out();
  // No name containing "saved" may exist in the folder, which catches partial or temporary files
  // as well as the target.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_FALSE(Contains(entry.path().filename().string(), "saved")) << entry.path();
  }
  const CliRun info = RunCli(dir, {"info", "--port", sim.port()});
  EXPECT_TRUE(Contains(info.out, "application mode")) << info.out;
}

TEST(Service, EraseNeedsYesWhereNoOneCanBeAsked) {
  TempDir dir;
  const auto a = dir.Write("a.bin", ImageA());
  Sim sim(dir, {kFlashSizeArg, "--load", a.string()});

  // With nobody to confirm, erase refuses with usage status 2 and names the flag that would allow
  // it.
  const CliRun refused = RunCli(dir, {"erase", "--port", sim.port()});  // stdin is /dev/null
  EXPECT_EQ(refused.code, 2);
  EXPECT_TRUE(Contains(refused.err, "--yes")) << refused.err;

  const CliRun erased = RunCli(dir, {"erase", "--yes", "--port", sim.port()});
  ASSERT_EQ(erased.code, 0) << erased.out << erased.err;
  EXPECT_TRUE(Contains(erased.out, "stays in update mode with no application")) << erased.out;
  const CliRun info = RunCli(dir, {"info", "--port", sim.port()});
  EXPECT_TRUE(Contains(info.out, "update mode")) << info.out;
  const std::vector<uint8_t> flash = sim.Stop();
  ASSERT_EQ(flash.size(), size_t{kFlashSize});
  // Only the application area must be erased. The boot area below kBoot is not checked.
  EXPECT_TRUE(std::all_of(flash.begin() + kBoot, flash.end(), [](uint8_t v) { return v == 0xFF; }));
}

TEST(Service, FlashBackupKeepsTheOldImageAndAFailedReadStopsTheUpdate) {
  TempDir dir;
  const auto a = dir.Write("a.bin", ImageA());
  const auto b = dir.Write("b.bin", ImageB());
  {
    Sim sim(dir, {kFlashSizeArg, "--load", a.string()});
    const auto kept = dir.path() / "kept.bin";
    const CliRun run = RunCli(dir, {"flash", b.string(), "--backup", kept.string(), "--port", sim.port()});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_EQ(ReadBytes(kept), ReadOf(ImageA()));
    const std::vector<uint8_t> flash = sim.Stop();
    const std::vector<uint8_t> image = ImageB();
    // Only ImageB's application part is compared, because the flash is longer than the image.
    EXPECT_TRUE(std::equal(image.begin() + kBoot, image.end(), flash.begin() + kBoot));
  }
  {
    // The fault stops the device from replying to the backup's flash read. The failed run must
    // then leave no file and an unchanged flash, which shows the backup is taken before anything
    // is written.
    Sim sim(dir, {kFlashSizeArg, "--load", a.string(), "--fault", "info:read-flash:no-reply"});
    const auto kept = dir.path() / "never.bin";
    const CliRun run = RunCli(dir, {"flash", b.string(), "--backup", kept.string(), "--port", sim.port()});
    EXPECT_EQ(run.code, 7) << run.out << run.err;
    EXPECT_FALSE(std::filesystem::exists(kept));
    EXPECT_EQ(sim.Stop(), FlashOf(ImageA())) << "no update without the backup";
  }
}

}  // namespace
}  // namespace kelvor::test
