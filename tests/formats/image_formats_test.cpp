// Toolchain image formats flattened to the library's .BIN: files written by
// the real binutils compared byte for byte with the image they came from,
// and hand-made files for every refusal.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "image_formats.h"
#include "test_support.h"

namespace kelvor::test {
namespace {

using formats::FlatImage;
using formats::ImageFault;
using formats::ImageFormat;

// Start of the flash window, which the refusal messages give as 0x08000000 to 0x08FFFFFF;
// flat-image offsets count from here.
constexpr uint32_t kBase = 0x08000000;
// Offset of the info block in the flat image; kVersion's eight bytes fill only its first half,
// since the block runs to 0x0800FFEF.
constexpr uint32_t kInfo = 0xFFE0;

// The text's characters as bytes, with no terminator.
std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

std::vector<uint8_t> ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Asks the shell whether the tool is on PATH; `command -v` exits with 0 only when it finds it.
bool HaveTool(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a shell command; its output goes to a file shown on failure.
void Run(const TempDir& dir, const std::string& command) {
  const auto log = dir.path() / "tool.log";
  // Each command overwrites the log. An ASSERT here ends only Run, so its callers must check
  // HasFatalFailure afterwards.
  const int status = std::system((command + " >" + log.string() + " 2>&1").c_str());
  const auto output = ReadFile(log);
  ASSERT_EQ(status, 0) << command << "\n" << std::string(output.begin(), output.end());
}

// --- Records built by hand, with their checksums computed here.

std::string HexDigits(const std::vector<uint8_t>& bytes) {
  std::string text;
  // Room for two upper-case hex digits and snprintf's terminator.
  char pair[3];
  for (uint8_t b : bytes) {
    std::snprintf(pair, sizeof pair, "%02X", b);
    text += pair;
  }
  return text;
}

// Builds one Intel HEX record: length, offset high then low, type, data, and a checksum that makes
// all bytes sum to zero modulo 256. For the end record, 00 00 00 01 sums to 1 and the checksum is
// 0xFF, which gives kHexEnd. The length is a single byte, so data must stay under 256 bytes.
std::string IntelRecord(uint8_t type, uint16_t offset, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> bytes = {static_cast<uint8_t>(data.size()), static_cast<uint8_t>(offset >> 8),
                                static_cast<uint8_t>(offset), type};
  bytes.insert(bytes.end(), data.begin(), data.end());
  uint8_t sum = 0;
  for (uint8_t b : bytes) sum += b;
  bytes.push_back(static_cast<uint8_t>(-sum));
  return ":" + HexDigits(bytes) + "\n";
}

// Extended linear address record (type 04): `value` becomes the upper 16 bits of the following
// records' addresses, so Upper(0x0800) followed by offset 0xFFE0 addresses 0x0800FFE0.
std::string Upper(uint16_t value) { return IntelRecord(0x04, 0, {uint8_t(value >> 8), uint8_t(value)}); }
const std::string kHexEnd = ":00000001FF\n";
const std::vector<uint8_t> kVersion = Bytes("KV520T01");

// An S-record of `type` whose address has `address_bytes` bytes.
std::string SRecord(int type, uint32_t address, const std::vector<uint8_t>& data) {
  // S0, S1, S5 and S9 carry 2 address bytes; S2, S6 and S8 carry 3; the rest, such as S3 and S7,
  // carry 4.
  const size_t address_bytes = type == 0 || type == 1 || type == 5 || type == 9 ? 2 : type == 2 || type == 6 || type == 8 ? 3 : 4;
  // The count byte covers the address, the data and the checksum, but not itself.
  std::vector<uint8_t> bytes = {static_cast<uint8_t>(address_bytes + data.size() + 1)};
  for (size_t i = address_bytes; i-- > 0;) bytes.push_back(static_cast<uint8_t>(address >> (8 * i)));
  bytes.insert(bytes.end(), data.begin(), data.end());
  uint8_t sum = 0;
  for (uint8_t b : bytes) sum += b;
  // The S-record checksum is the ones' complement of the sum of count, address and data: kSEnd is
  // an S7 with count 5 and address 0, so the sum is 5 and the checksum 0xFA.
  bytes.push_back(static_cast<uint8_t>(~sum));
  return "S" + std::to_string(type) + HexDigits(bytes) + "\n";
}
const std::string kSEnd = "S70500000000FA\n";

// One program header with its file bytes; memory_extra raises the memory size beyond the file
// bytes, as for zero-filled data.
struct ElfSegment {
  uint32_t type = 1;  // PT_LOAD
  uint32_t physical = 0;
  std::vector<uint8_t> data;
  uint32_t memory_extra = 0;
};

// Writes the low `bytes` bytes of `value` little-endian starting at `at`; `out` must already reach
// that far.
void Put(std::vector<uint8_t>& out, size_t at, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Builds a minimal 32-bit ELF: a 52-byte header, one 32-byte program header per segment, then each
// segment's bytes appended in order. Each header's file offset is out.size() at the moment it is
// written, which is exactly where its data is appended next. elf_class and order change only the
// identification bytes; every field is still written little-endian.
std::vector<uint8_t> Elf(const std::vector<ElfSegment>& segments, uint8_t elf_class = 1, uint8_t order = 1) {
  std::vector<uint8_t> out(52 + 32 * segments.size(), 0);
  // Magic, class (1: 32-bit, 2: 64-bit), byte order (1: little, 2: big) and identification version
  // 1.
  out[0] = 0x7F, out[1] = 'E', out[2] = 'L', out[3] = 'F', out[4] = elf_class, out[5] = order, out[6] = 1;
  Put(out, 0x10, 2, 2);   // executable
  Put(out, 0x12, 40, 2);  // ARM
  Put(out, 0x14, 1, 4);
  Put(out, 0x1C, 52, 4);  // program headers right after the header
  // Header size 52, program header size 32, then the count of program headers.
  Put(out, 0x28, 52, 2);
  Put(out, 0x2A, 32, 2);
  Put(out, 0x2C, static_cast<uint32_t>(segments.size()), 2);
  for (size_t i = 0; i < segments.size(); ++i) {
    const ElfSegment& s = segments[i];
    const size_t header = 52 + 32 * i;
    Put(out, header, s.type, 4);
    Put(out, header + 4, static_cast<uint32_t>(out.size()), 4);
    // Every segment is given a run address in RAM, so only `physical` says where its bytes belong
    // in the flash.
    Put(out, header + 8, 0x20000000 + 0x1000 * static_cast<uint32_t>(i), 4);  // run address: RAM
    Put(out, header + 12, s.physical, 4);
    Put(out, header + 16, static_cast<uint32_t>(s.data.size()), 4);
    // Memory size is file size plus memory_extra; only the file bytes reach the image, as the ELF
    // accept case shows, where one byte with 64 extra ends the image at 0x10001.
    Put(out, header + 20, static_cast<uint32_t>(s.data.size()) + s.memory_extra, 4);
    out.insert(out.end(), s.data.begin(), s.data.end());
  }
  return out;
}

// --- Made by binutils from a flat image.

// The flat image every tool case starts from: a boot area with a hole of
// erased flash (0xFF), the info block, and an application part.
std::vector<uint8_t> SourceImage() {
  // 0x10000 + 5000 = 70536 bytes.
  std::vector<uint8_t> image = MakeImage(0x10000 + 5000, "KV520T01", 3);
  // The hole from 0x4000 to 0x7FFF is set to 0xFF, the value that flattening gives to gaps, so
  // files that leave the hole out still flatten to this exact image. part1.bin ends at 0x4000 and
  // part2.bin starts at 0x8000.
  for (uint32_t i = 0x4000; i < 0x8000; ++i) image[i] = 0xFF;
  return image;
}

struct ToolCase {
  const char* name;
  // Every one of these must be on PATH, or the case is skipped.
  std::vector<std::string> tools;
  ImageFormat format;
  // Writes the file to convert from flat.bin (the whole image), part1.bin
  // (before the hole) and part2.bin (after it) in `dir`; returns its path.
  std::function<std::filesystem::path(const TempDir&)> make;
};

// An ARM executable holding the image in two loadable segments: the first
// at the flash's start, the second run from RAM but stored after the hole,
// so that only its physical address says where it belongs.
std::filesystem::path ArmElf(const TempDir& dir) {
  const auto d = dir.path().string();
  for (const char* part : {"part1", "part2"}) {
    // Turns each raw part into an ARM object whose .data section holds its bytes.
    Run(dir, "cd " + d + " && arm-none-eabi-objcopy -I binary -O elf32-littlearm -B arm " + part + ".bin " +
                 part + ".o");
  }
  // part1 is linked at the flash start; part2 runs at 0x20000000 but is loaded AT 0x08008000,
  // which is kBase + 0x8000, where part2.bin begins in the flat image.
  std::ofstream(dir.path() / "flash.ld") << "SECTIONS {\n"
                                            "  .boot 0x08000000 : { part1.o(.data) }\n"
                                            "  .app 0x20000000 : AT(0x08008000) { part2.o(.data) }\n"
                                            "}\n";
  Run(dir, "cd " + d + " && arm-none-eabi-ld -T flash.ld part1.o part2.o -o image.elf");
  return dir.path() / "image.elf";
}

// objcopy treats a raw binary as starting at address 0, and --change-addresses moves it to kBase
// so that the records carry flash addresses. The files made from the ELF have no records for the
// hole: their addresses jump from the first part's end at 0x08004000 straight to 0x08008000.
const ToolCase kToolCases[] = {
    {"IntelHexFromBinary", {"objcopy"}, ImageFormat::IntelHex,
     [](const TempDir& dir) {
       Run(dir, "objcopy -I binary -O ihex --change-addresses 0x08000000 " + (dir.path() / "flat.bin").string() +
                    " " + (dir.path() / "image.hex").string());
       return dir.path() / "image.hex";
     }},
    {"SRecordFromBinary", {"objcopy"}, ImageFormat::SRecord,
     [](const TempDir& dir) {
       Run(dir, "objcopy -I binary -O srec --change-addresses 0x08000000 " + (dir.path() / "flat.bin").string() +
                    " " + (dir.path() / "image.srec").string());
       return dir.path() / "image.srec";
     }},
    {"ArmElfByPhysicalAddress", {"arm-none-eabi-objcopy", "arm-none-eabi-ld"}, ImageFormat::Elf32, ArmElf},
    // From the ELF the text formats have a hole and an address jump.
    {"IntelHexFromArmElf", {"arm-none-eabi-objcopy", "arm-none-eabi-ld"}, ImageFormat::IntelHex,
     [](const TempDir& dir) {
       const auto elf = ArmElf(dir);
       Run(dir, "arm-none-eabi-objcopy -O ihex " + elf.string() + " " + (dir.path() / "image.hex").string());
       return dir.path() / "image.hex";
     }},
    {"SRecordFromArmElf", {"arm-none-eabi-objcopy", "arm-none-eabi-ld"}, ImageFormat::SRecord,
     [](const TempDir& dir) {
       const auto elf = ArmElf(dir);
       Run(dir, "arm-none-eabi-objcopy -O srec --srec-len 64 " + elf.string() + " " +
                    (dir.path() / "image.srec").string());
       return dir.path() / "image.srec";
     }},
    {"FlatPassesThrough", {}, ImageFormat::Flat, [](const TempDir& dir) { return dir.path() / "flat.bin"; }},
};

class ToolchainFile : public ::testing::TestWithParam<ToolCase> {};

TEST_P(ToolchainFile, FlattensToTheImageItCameFrom) {
  const ToolCase& c = GetParam();
  // A missing tool skips the case rather than failing it.
  for (const auto& tool : c.tools) {
    if (!HaveTool(tool)) GTEST_SKIP() << tool << " is not installed (Debian: binutils, binutils-arm-none-eabi)";
  }
  TempDir dir;
  const std::vector<uint8_t> image = SourceImage();
  // Writes the three inputs that a make step may read, as ToolCase describes.
  dir.Write("flat.bin", image);
  dir.Write("part1.bin", {image.begin(), image.begin() + 0x4000});
  dir.Write("part2.bin", {image.begin() + 0x8000, image.end()});
  const auto file = c.make(dir);
  // A failed Run asserted only inside itself; stopping here avoids reading a file that was never
  // written.
  if (HasFatalFailure()) return;

  const std::vector<uint8_t> content = ReadFile(file);
  // Recognition is judged on the content alone, and FlattenImage must report the same format.
  EXPECT_EQ(formats::DetectImageFormat(content), c.format);
  const FlatImage flat = formats::FlattenImage(content);
  ASSERT_TRUE(flat.ok()) << flat.message;
  EXPECT_EQ(flat.format, c.format);
  ASSERT_EQ(flat.bytes.size(), image.size());
  EXPECT_TRUE(flat.bytes == image) << "first difference at offset "
                                   << (std::mismatch(flat.bytes.begin(), flat.bytes.end(), image.begin()).first -
                                       flat.bytes.begin());
}

INSTANTIATE_TEST_SUITE_P(Binutils, ToolchainFile, ::testing::ValuesIn(kToolCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Hand-made files that are accepted.

struct AcceptCase {
  const char* name;
  std::vector<uint8_t> content;
  ImageFormat format;
  size_t size;                                   // of the flat image
  std::vector<std::pair<uint32_t, uint8_t>> at;  // image offset, expected byte
};

// In HexTolerances the record at kInfo + 4 repeats '0','T', the bytes the info record already put
// there, so the overlap is accepted. Upper(0x0801) moves the one-byte record at 0x0010 to image
// offset 0x10010, giving 0x10011 bytes with 0xFF at 0x10000. The S-record case's S5 says 2, the
// number of its S3 records. In the ELF case the memory-only segment and the type-4 header add
// nothing, and the last segment's 64 extra bytes are not file bytes, so the image ends at 0x10001.
const AcceptCase kAcceptCases[] = {
    // Only the info block: everything before it is erased flash.
    {"HexInfoBlockOnly", Bytes(Upper(0x0800) + IntelRecord(0, kInfo, kVersion) + kHexEnd), ImageFormat::IntelHex,
     kInfo + 8, {{0, 0xFF}, {kInfo - 1, 0xFF}, {kInfo, 'K'}, {kInfo + 7, '1'}}},
    // CR LF, lower-case digits, blank lines, a start address, repeated identical
    // data, and text after the end record.
    {"HexTolerances",
     Bytes("\r\n" + Upper(0x0800) + "\r\n" + IntelRecord(5, 0, {0x08, 0, 0x01, 0x01}) +
           [] {
             std::string r = IntelRecord(0, kInfo, kVersion);
             for (char& c : r) c = static_cast<char>(std::tolower(c));
             return r;
           }() +
           IntelRecord(0, kInfo + 4, {'0', 'T'}) + Upper(0x0801) + IntelRecord(0, 0x0010, {0xAB}) + kHexEnd +
           "trailing words\n"),
     ImageFormat::IntelHex, 0x10011, {{kInfo + 5, 'T'}, {0x10000, 0xFF}, {0x10010, 0xAB}}},
    // A header, and a record count that matches.
    {"SRecordHeaderAndCount",
     Bytes(SRecord(0, 0, Bytes("hdr")) + SRecord(3, kBase + kInfo, kVersion) + SRecord(3, kBase + 0x10000, {1, 2}) +
           SRecord(5, 2, {}) + kSEnd),
     ImageFormat::SRecord, 0x10002, {{kInfo, 'K'}, {0x10001, 2}}},
    {"ElfSkipsMemoryOnlyAndOtherSegments",
     Elf({{1, kBase + kInfo, kVersion}, {1, 0x20000000, {}, 4096}, {4, 0x1234, {9, 9}}, {1, kBase + 0x10000, {7}, 64}}),
     ImageFormat::Elf32, 0x10001, {{kInfo + 1, 'V'}, {0x10000, 7}}},
};

class AcceptedFile : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(AcceptedFile, FlattensWithErasedGaps) {
  const AcceptCase& c = GetParam();
  // The flat size is one past the highest byte any record supplied; only the listed offsets are
  // checked inside it.
  const FlatImage flat = formats::FlattenImage(c.content);
  ASSERT_TRUE(flat.ok()) << flat.message;
  EXPECT_EQ(flat.format, c.format);
  ASSERT_EQ(flat.bytes.size(), c.size);
  for (const auto& [offset, value] : c.at) EXPECT_EQ(flat.bytes[offset], value) << "offset " << offset;
}

INSTANTIATE_TEST_SUITE_P(HandMade, AcceptedFile, ::testing::ValuesIn(kAcceptCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Hand-made files that are refused.

struct RefuseCase {
  const char* name;
  std::vector<uint8_t> content;
  ImageFault fault;
  // The text line, or the 1-based program header, the fault lies in; 0 when no single place is at
  // fault, as with a missing end record, a missing info block or a bad ELF header.
  uint32_t line;
  std::string message_has;
};

const std::string kHexInfo = Upper(0x0800) + IntelRecord(0, kInfo, kVersion);
const std::string kSInfo = SRecord(3, kBase + kInfo, kVersion);

// Changes the checksum's last digit, '0' to '1' and anything else to '0'; size − 2 skips the
// newline.
std::string BadChecksum(std::string record) {
  record[record.size() - 2] = record[record.size() - 2] == '0' ? '1' : '0';
  return record;
}

// HexNotHex counts the colon as a character, so 'G' is character 9. HexBelowFlash gives 0x07FF0000
// + 0xFFFF = 0x07FFFFFF, one byte below kBase. HexSegmentAddress uses a type 02 base of 0xF000 ×
// 16 = 0xF0000. In HexReachesPastTheWindow, five bytes from 0x08FFFFFC end at 0x09000000.
// HexOverlapDiffers puts 'X' at kInfo + 4, where the version has '0', hence 0x0800FFE4;
// ElfOverlapDiffers puts '2' over the version's '1' at kInfo + 7. SCountField's count says 9, but
// only six bytes follow it.
const RefuseCase kRefuseCases[] = {
    {"HexChecksum", Bytes(kHexInfo + BadChecksum(IntelRecord(0, 0x100, {1, 2, 3})) + kHexEnd), ImageFault::Checksum, 3,
     "line 3: checksum error"},
    {"HexNotHex", Bytes(kHexInfo + ":0100000G01FE\n" + kHexEnd), ImageFault::Malformed, 3, "character 9"},
    {"HexOddDigits", Bytes(kHexInfo + ":0100000001FE0\n" + kHexEnd), ImageFault::Malformed, 3, "odd number"},
    {"HexLengthField", Bytes(kHexInfo + ":04000000FC\n" + kHexEnd), ImageFault::Malformed, 3,
     "says 4 data bytes, but it holds 0"},
    {"HexUnknownType", Bytes(kHexInfo + IntelRecord(6, 0, {}) + kHexEnd), ImageFault::Malformed, 3,
     "unknown record type 0x06"},
    {"HexBadLinearRecord", Bytes(kHexInfo + IntelRecord(4, 0, {8}) + kHexEnd), ImageFault::Malformed, 3,
     "type 04 record holds 2"},
    {"HexNoColon", Bytes(kHexInfo + "0000000001FF\n" + kHexEnd), ImageFault::Malformed, 3, "begin with ':'"},
    {"HexTruncated", Bytes(kHexInfo), ImageFault::Malformed, 0, "no end-of-file record"},
    {"HexBelowFlash", Bytes(kHexInfo + Upper(0x07FF) + IntelRecord(0, 0xFFFF, {1}) + kHexEnd), ImageFault::OutOfRange,
     4, "0x07FFFFFF"},
    {"HexSegmentAddress", Bytes(kHexInfo + IntelRecord(2, 0, {0xF0, 0}) + IntelRecord(0, 0, {1}) + kHexEnd),
     ImageFault::OutOfRange, 4, "outside the flash (0x08000000 to 0x08FFFFFF)"},
    {"HexReachesPastTheWindow", Bytes(kHexInfo + Upper(0x08FF) + IntelRecord(0, 0xFFFC, {1, 2, 3, 4, 5}) + kHexEnd),
     ImageFault::OutOfRange, 4, "0x08FFFFFC to 0x09000000"},
    {"HexOverlapDiffers", Bytes(kHexInfo + IntelRecord(0, kInfo + 2, {'5', '2', 'X'}) + kHexEnd), ImageFault::Overlap,
     3, "0x0800FFE4"},
    {"HexNoInfoBlock", Bytes(Upper(0x0801) + IntelRecord(0, 0, {1, 2}) + kHexEnd), ImageFault::NoInfoBlock, 0,
     "nothing at the info block (0x0800FFE0 to 0x0800FFEF)"},
    {"SChecksum", Bytes(kSInfo + BadChecksum(SRecord(3, kBase, {1})) + kSEnd), ImageFault::Checksum, 2,
     "line 2: checksum error"},
    {"SReserved", Bytes(kSInfo + "S4030000FC\n" + kSEnd), ImageFault::Malformed, 2, "S4"},
    {"SCountField", Bytes(kSInfo + "S30908000000FF\n" + kSEnd), ImageFault::Malformed, 2, "count field says 9"},
    {"STooShortForItsAddress", Bytes(kSInfo + "S3030000FC\n" + kSEnd), ImageFault::Malformed, 2, "too short"},
    {"SRecordCount", Bytes(kSInfo + SRecord(5, 7, {}) + kSEnd), ImageFault::Malformed, 2, "says 7 data records"},
    {"STruncated", Bytes(kSInfo), ImageFault::Malformed, 0, "no termination record"},
    {"SBelowFlash", Bytes(kSInfo + SRecord(1, 0x1000, {1}) + kSEnd), ImageFault::OutOfRange, 2, "0x00001000"},
    {"SPastTheWindow", Bytes(kSInfo + SRecord(3, kBase + 0x1000000, {1}) + kSEnd), ImageFault::OutOfRange, 2,
     "0x09000000"},
    {"SOverlapDiffers", Bytes(kSInfo + SRecord(3, kBase + kInfo, Bytes("KV521")) + kSEnd), ImageFault::Overlap, 2,
     "differ"},
    {"SNoInfoBlock", Bytes(SRecord(3, kBase + 0x10000, {1}) + kSEnd), ImageFault::NoInfoBlock, 0, "info block"},
    {"Elf64", Elf({{1, kBase + kInfo, kVersion}}, 2), ImageFault::ElfKind, 0, "64-bit"},
    {"ElfBigEndian", Elf({{1, kBase + kInfo, kVersion}}, 1, 2), ImageFault::ElfKind, 0, "big-endian"},
    {"ElfHeaderCut", [] { auto e = Elf({}); e.resize(40); return e; }(), ImageFault::Malformed, 0, "cut short"},
    {"ElfTableBeyondEnd", [] { auto e = Elf({{1, kBase + kInfo, kVersion}}); e.resize(70); return e; }(),
     ImageFault::Malformed, 0, "program header table"},
    {"ElfSegmentBeyondEnd", [] { auto e = Elf({{1, kBase + kInfo, kVersion}}); e.pop_back(); return e; }(),
     ImageFault::Malformed, 1, "program header 1: malformed"},
    {"ElfOutsideFlash", Elf({{1, kBase + kInfo, kVersion}, {1, 0x20000000, {1}}}), ImageFault::OutOfRange, 2,
     "program header 2"},
    {"ElfOverlapDiffers", Elf({{1, kBase + kInfo, kVersion}, {1, kBase + kInfo + 7, {'2'}}}), ImageFault::Overlap, 2,
     "0x0800FFE7"},
    {"ElfNoInfoBlock", Elf({{1, kBase, {1}}}), ImageFault::NoInfoBlock, 0, "info block"},
    {"ElfNoLoadableSegments", Elf({{4, 0x1234, {9, 9}}, {1, 0x20000000, {}, 4096}}), ImageFault::NoData, 0,
     "no loadable segments: none of its 2 program headers"},
    {"ElfNoProgramHeaders", Elf({}), ImageFault::NoData, 0, "no loadable segments: it has no program headers"},
};

class RefusedFile : public ::testing::TestWithParam<RefuseCase> {};

TEST_P(RefusedFile, WithItsKindAndPlace) {
  const RefuseCase& c = GetParam();
  const FlatImage flat = formats::FlattenImage(c.content);
  ASSERT_FALSE(flat.ok());
  EXPECT_EQ(flat.fault, c.fault) << flat.message;
  EXPECT_EQ(flat.line, c.line) << flat.message;
  EXPECT_NE(flat.message.find(c.message_has), std::string::npos) << flat.message;
  // A refused file leaves no partial image behind.
  EXPECT_TRUE(flat.bytes.empty());
}

INSTANTIATE_TEST_SUITE_P(HandMade, RefusedFile, ::testing::ValuesIn(kRefuseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Recognition by content, whatever the file is called.

TEST(DetectImageFormat, ByContentAlone) {
  // A record lead-in alone does not decide the format: a colon or an 'S' with a digit followed by
  // binary, a colon line too short for a record, and three of the four ELF magic bytes all count
  // as flat, and so does empty content.
  const struct {
    const char* name;
    std::vector<uint8_t> content;
    ImageFormat format;
  } cases[] = {
      {"elf", Elf({}), ImageFormat::Elf32},
      {"hex after blank lines", Bytes("\n\r\n" + kHexEnd), ImageFormat::IntelHex},
      {"srec", Bytes(kSEnd), ImageFormat::SRecord},
      {"flat image", MakeImage(0x10100), ImageFormat::Flat},
      // Flat images whose first bytes happen to be a record's lead-in.
      {"colon then binary", Bytes(":0000\x01\x02\x03\x04\x05\x06\x07"), ImageFormat::Flat},
      {"S and digit then binary", Bytes("S1\xF0\xF1\xF2\xF3\xF4\xF5\xF6\xF7"), ImageFormat::Flat},
      {"short colon line", Bytes(":00\n"), ImageFormat::Flat},
      {"ELF magic cut", Bytes("\x7F" "EL"), ImageFormat::Flat},
      {"empty", {}, ImageFormat::Flat},
  };
  for (const auto& c : cases) EXPECT_EQ(formats::DetectImageFormat(c.content), c.format) << c.name;
}

}  // namespace
}  // namespace kelvor::test
