// Images from the toolchain on the command line: convert, inspect and flash
// take the files that binutils' objcopy writes, and leave no temporary
// flat copy behind.
#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "cli_harness.h"

namespace kelvor::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Offset of the application within the flat image, 0x10000 (65,536) bytes; images are built longer
// than this, and the device's application is compared from here to the end.
constexpr uint32_t kBoot = 0x10000;

// `command -v` exits with 0 only when objcopy is found on PATH, so std::system returns 0 exactly
// then; tests that need objcopy skip otherwise.
bool HaveObjcopy() { return std::system("command -v objcopy >/dev/null 2>&1") == 0; }

// objcopy's rendering of a flat image loaded at the flash's start.
std::filesystem::path Objcopy(const TempDir& dir, const std::filesystem::path& flat, const std::string& format,
                              const std::string& name) {
  const auto out = dir.path() / name;
  // Reads the flat file as raw bytes and shifts every address by 0x08000000, so file offset 0
  // lands at the flash base. A failed run is recorded with its command line, but the path is still
  // returned, so the test goes on and fails later on the missing file.
  const std::string command = "objcopy -I binary -O " + format + " --change-addresses 0x08000000 " +
                              flat.string() + " " + out.string();
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return out;
}

// A temporary directory for the tool's own temporary files, checked empty afterwards.
struct ToolTemp {
  // Child processes get TMPDIR pointing here, so any temporary file the tool makes lands in
  // dir/tmp, where Empty can see whether the tool left one behind.
  explicit ToolTemp(const TempDir& dir) : path(dir.path() / "tmp") { std::filesystem::create_directory(path); }
  bool Empty() const { return std::filesystem::is_empty(path); }
  EnvChanges Env() const { return {{"TMPDIR", path.string()}}; }
  std::filesystem::path path;
};

struct ConvertCase {
  const char* name;
  const char* objcopy_format;  // empty: the flat image itself
  const char* shown;
};

class Convert : public ::testing::TestWithParam<ConvertCase> {};

TEST_P(Convert, WritesTheImageTheFileCameFrom) {
  const ConvertCase& c = GetParam();
  // Only cases that need a conversion depend on objcopy; the flat case runs everywhere.
  if (*c.objcopy_format && !HaveObjcopy()) GTEST_SKIP() << "objcopy is not installed (Debian: binutils)";
  Watchdog watchdog(60s, c.name);
  TempDir dir;
  // The application is 3000 bytes past kBoot, so the image is 0x10BB8 bytes long. Loaded at
  // 0x08000000, it ends at 0x08010BB7, the range checked below.
  const auto image = MakeImage(kBoot + 3000, "KV520T02", 11);
  const auto flat = dir.Write("flat.bin", image);
  const auto in = *c.objcopy_format ? Objcopy(dir, flat, c.objcopy_format, "image.in") : flat;
  const auto out = dir.path() / "out.BIN";

  // convert must write the flat image back byte for byte, whatever format it read.
  const CliRun run = RunCli(dir, {"convert", in.string(), out.string()}, {}, 60s);
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_TRUE(ReadBytes(out) == image);
  // Each case's format label, the version and the address range must all appear in stdout.
  for (const char* text : {c.shown, "KV520T02", "0x08000000 to 0x08010BB7"}) {
    EXPECT_TRUE(Contains(run.out, text)) << text << " in\n" << run.out;
  }
}

// Each case is named after its name field, so results read as Cli/Convert.IntelHex and so on.
INSTANTIATE_TEST_SUITE_P(Cli, Convert,
                         ::testing::Values(ConvertCase{"IntelHex", "ihex", "(Intel HEX)"},
                                           ConvertCase{"SRecord", "srec", "(Motorola S-record)"},
                                           ConvertCase{"Flat", "", "(flat binary)"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every command refuses a damaged file with exit code 3, names the file and
// the line, and writes or leaves nothing.
TEST(Cli, DamagedHexIsRefusedByEveryCommand) {
  Watchdog watchdog(90s);
  TempDir dir;
  ToolTemp temp(dir);
  // The info block, then a data record whose checksum should be 0xFE.
  const std::string hex = ":020000040800F2\n:08FFE0004B563532305430312C\n:0100000001FF\n:00000001FF\n";
  const auto file = dir.Write("bad.hex", std::vector<uint8_t>(hex.begin(), hex.end()));
  const auto out = dir.path() / "out.BIN";
  // flash gets a port that does not exist. Because the expected code is 3 and not the port's code,
  // the file must be read and refused before any port is opened.
  const std::vector<std::vector<std::string>> commands = {
      {"convert", file.string(), out.string()},
      {"inspect", file.string()},
      {"flash", file.string(), "--port", (dir.path() / "no-tty").string()},
  };
  for (const auto& args : commands) {
    // Every run shares one TMPDIR, so the single emptiness check below covers all three commands.
    const CliRun run = RunCli(dir, args, temp.Env(), 60s);
    EXPECT_EQ(run.code, 3) << args[0] << "\n" << run.out << run.err;
    for (const char* part : {"bad.hex (Intel HEX): line 3: checksum error", "0xFE"}) {
      EXPECT_TRUE(Contains(run.err, part)) << args[0] << ": " << part << " in\n" << run.err;
    }
  }
  // convert must not leave a partial output file when its input fails.
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_TRUE(temp.Empty());
}

TEST(Cli, InspectDescribesTheFlatImage) {
  if (!HaveObjcopy()) GTEST_SKIP() << "objcopy is not installed (Debian: binutils)";
  Watchdog watchdog(90s);
  TempDir dir;
  ToolTemp temp(dir);
  const auto flat = dir.Write("flat.bin", MakeImage(kBoot + 1700, "KV520T03", 4));
  const auto srec = Objcopy(dir, flat, "srec", "image.srec");
  // Both runs use one TMPDIR, so reading S-records must not leave a flat copy in it.
  const CliRun from_flat = RunCli(dir, {"inspect", flat.string(), "--json"}, temp.Env(), 60s);
  const CliRun from_srec = RunCli(dir, {"inspect", srec.string(), "--json"}, temp.Env(), 60s);
  ASSERT_EQ(from_flat.code, 0) << from_flat.err;
  ASSERT_EQ(from_srec.code, 0) << from_srec.err;
  json a = json::parse(from_flat.out);
  json b = json::parse(from_srec.out);
  EXPECT_EQ(a["format"], "flat binary");
  EXPECT_EQ(b["format"], "Motorola S-record");
  // The comma runs both erases. Once the file name and format are gone, the two reports must match
  // key for key, so the S-record file yields the same figures as the flat bytes.
  for (json* r : {&a, &b}) r->erase("file"), r->erase("format");
  EXPECT_EQ(a, b);
  EXPECT_TRUE(temp.Empty());
}

// The whole road: objcopy's Intel HEX flashed into the virtual device.
TEST(Cli, FlashTakesIntelHex) {
  if (!HaveObjcopy()) GTEST_SKIP() << "objcopy is not installed (Debian: binutils)";
  Watchdog watchdog(150s);
  TempDir dir;
  ToolTemp temp(dir);
  // 4 * 512 + 100 gives four full 512-byte blocks and a partial block of 100 bytes, so the last
  // write is a short one.
  const auto image = MakeImage(kBoot + 4 * 512 + 100, "KV520T04", 9);
  const auto hex = Objcopy(dir, dir.Write("flat.bin", image), "ihex", "image.hex");
  // Mode 1 starts the simulated device in update mode; an empty port name means it did not start.
  Sim sim(dir, {"--mode", "1"});
  ASSERT_FALSE(sim.port().empty());

  const CliRun run = RunCli(dir, {"flash", hex.string(), "--port", sim.port(), "--verify"}, temp.Env());
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_TRUE(Contains(run.out, "version KV520T04")) << run.out;
  EXPECT_TRUE(Contains(run.out, "written and verified")) << run.out;
  EXPECT_TRUE(temp.Empty());

  // Stop ends the simulation and returns the device's flash contents. These must cover at least
  // the image's length before the ranges below are compared.
  const std::vector<uint8_t> device = sim.Stop();
  ASSERT_GE(device.size(), image.size());
  // The application region, from kBoot to the image's end, must match exactly.
  EXPECT_TRUE(std::equal(image.begin() + kBoot, image.end(), device.begin() + kBoot)) << "application";
  // The 16 bytes at 0xFFE0 hold the info block and must reach the device as well.
  EXPECT_TRUE(std::equal(image.begin() + 0xFFE0, image.begin() + 0xFFF0, device.begin() + 0xFFE0)) << "info block";
}

}  // namespace
}  // namespace kelvor::test
