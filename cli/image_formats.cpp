/*
 * Turns an image file in one of four formats into one flat byte array laid out from FLASH_BASE.
 * DetectImageFormat looks at the ELF magic or at the first non-blank line, and FlattenImage hands
 * the content to the matching reader; a flat binary passes through as it is. The Intel HEX,
 * S-record and ELF readers decode records or segments and give each data span to a Flattener,
 * which checks the window, fills gaps with 0xFF and refuses overlaps that disagree. On finishing,
 * the Flattener requires data in the info block. Every failure comes back as a FlatImage built by
 * Refuse, holding the format, the fault, the line or header number and a message.
 */
#include "image_formats.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "protocol.h"
#include "wire_format.h"

namespace kelvor::formats {

std::string Hex32(uint64_t value) {
  char text[24];
  // 24 bytes hold "0x" and all 16 digits of a 64-bit value; %08 pads short values to eight digits
  // and never cuts wider ones.
  std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(value));
  return text;
}

namespace {

std::string Hex8(unsigned value) {
  char text[8];
  // Masked to one byte, so the text never exceeds "0xNN" and always fits the buffer.
  std::snprintf(text, sizeof text, "0x%02X", value & 0xFFu);
  return text;
}

FlatImage Refuse(ImageFormat format, ImageFault fault, uint32_t line, const std::string& what,
                 const char* unit = "line") {
  FlatImage result;
  result.format = format;
  result.fault = fault;
  result.line = line;
  result.message = line ? std::string(unit) + " " + std::to_string(line) + ": " + what : what;
  return result;
}

// Collects data by flash address and lays them out flat from FLASH_BASE.
class Flattener {
 public:
  // window_ is how many bytes from FLASH_BASE data may occupy.
  explicit Flattener(uint32_t window) : window_(window) {}

  // Empty on success, else why the data cannot be placed.
  std::optional<std::pair<ImageFault, std::string>> Place(uint64_t address, const uint8_t* data, size_t length) {
    // An empty span places nothing and does not grow the image.
    if (length == 0) return std::nullopt;
    const uint64_t end = address + length;
    // The end is a 64-bit sum, so it cannot wrap. Data whose last byte is at FLASH_BASE + window_
    // - 1 is accepted; one byte more is refused.
    if (address < FLASH_BASE || end > uint64_t{FLASH_BASE} + window_) {
      return std::make_pair(ImageFault::OutOfRange,
                            "data at " + Hex32(address) + " to " + Hex32(end - 1) +
                                " lie outside the flash (" + Hex32(FLASH_BASE) + " to " +
                                Hex32(uint64_t{FLASH_BASE} + window_ - 1) + ").");
    }
    const size_t offset = static_cast<size_t>(address - FLASH_BASE);
    if (offset + length > bytes_.size()) {
      // Gaps before and between placed spans read as 0xFF. written_ grows in step with bytes_, so
      // the same index means the same address in both.
      bytes_.resize(offset + length, 0xFF);
      written_.resize(offset + length, 0);
    }
    // Mostly the bytes land where nothing was placed yet: copied whole.
    if (std::memchr(written_.data() + offset, 1, length) == nullptr) {
      std::memcpy(bytes_.data() + offset, data, length);
      std::memset(written_.data() + offset, 1, length);
      return std::nullopt;
    }
    // Slow path: a byte placed again with the same value is allowed, and the first differing byte
    // refuses the whole span.
    for (size_t i = 0; i < length; ++i) {
      const size_t at = offset + i;
      if (written_[at] && bytes_[at] != data[i]) {
        return std::make_pair(ImageFault::Overlap,
                              "data at " + Hex32(FLASH_BASE + at) + " (" + Hex8(data[i]) +
                                  ") differ from the byte placed there before (" + Hex8(bytes_[at]) + ").");
      }
      bytes_[at] = data[i];
      written_[at] = 1;
    }
    return std::nullopt;
  }

  FlatImage Finish(ImageFormat format) {
    bool info = false;
    // The bound on written_.size() keeps a short image from being read past its end; one placed
    // byte anywhere in the block is enough.
    for (size_t at = INFO_BLOCK_OFFSET; at < INFO_BLOCK_OFFSET + INFO_BLOCK_LENGTH && at < written_.size(); ++at) {
      info = info || written_[at];
    }
    if (!info) {
      return Refuse(format, ImageFault::NoInfoBlock, 0,
                    "nothing at the info block (" + Hex32(FLASH_BASE + INFO_BLOCK_OFFSET) + " to " +
                        Hex32(FLASH_BASE + INFO_BLOCK_OFFSET + INFO_BLOCK_LENGTH - 1) +
                        "): the image would have no version text.");
    }
    FlatImage result;
    result.format = format;
    // bytes_ is moved out, so the image ends at the highest byte placed; the Flattener is spent
    // after this call.
    result.bytes = std::move(bytes_);
    return result;
  }

  // A text format's file ends with an end record: without it the file may
  // have been cut short at a line end and would pass as a smaller image.
  FlatImage FinishText(ImageFormat format, bool ended, const char* end_record) {
    if (!ended) {
      return Refuse(format, ImageFault::Malformed, 0,
                    std::string("malformed file: no ") + end_record + "; the file may be truncated.");
    }
    return Finish(format);
  }

 private:
  uint32_t window_;
  std::vector<uint8_t> bytes_;
  std::vector<uint8_t> written_;  // 1 where a record placed a byte
};

// -1 marks a character that is not a hex digit; callers test its sign.
int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool IsBlank(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Splits text into lines (LF or CR LF), numbered from 1, trailing blanks cut.
class Lines {
 public:
  explicit Lines(std::span<const uint8_t> content) : content_(content) {}

  bool Next(std::string_view& line, uint32_t& number) {
    if (next_ >= content_.size()) return false;
    const uint8_t* begin = content_.data() + next_;
    const uint8_t* end = content_.data() + content_.size();
    const uint8_t* newline = std::find(begin, end, uint8_t{'\n'});
    // When there is no newline, next_ goes one past the content, so a last line without '\n' is
    // still returned and the next call returns false.
    next_ = static_cast<size_t>(newline - content_.data()) + 1;
    const uint8_t* last = newline;
    while (last > begin && IsBlank(last[-1])) --last;
    line = std::string_view(reinterpret_cast<const char*>(begin), static_cast<size_t>(last - begin));
    // Every line counts, blank ones too, so numbers in messages match the file's own lines.
    number = ++number_;
    return true;
  }

 private:
  std::span<const uint8_t> content_;
  size_t next_ = 0;
  uint32_t number_ = 0;
};

// The record's bytes after its lead-in, or an explanation of why its digits are wrong.
// `lead` characters precede the digits on the line.
std::optional<std::string> DecodeHexDigits(std::string_view digits, size_t lead, std::vector<uint8_t>& bytes) {
  bytes.clear();
  // Every character is checked before parity, so a bad one is reported by its 1-based column: for
  // ":0G..." with lead 1, the G is character 3.
  for (size_t i = 0; i < digits.size(); ++i) {
    if (HexValue(static_cast<uint8_t>(digits[i])) < 0) {
      return "malformed record: character " + std::to_string(lead + i + 1) + " is not a hexadecimal digit.";
    }
  }
  if (digits.size() % 2) return std::string("malformed record: odd number of hexadecimal digits.");
  for (size_t i = 0; i < digits.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(HexValue(static_cast<uint8_t>(digits[i])) * 16 +
                                         HexValue(static_cast<uint8_t>(digits[i + 1]))));
  }
  return std::nullopt;
}

// The sum is taken mod 256. Intel HEX records, checksum included, must sum to 0; S-record count,
// address, data and checksum bytes must sum to 0xFF.
uint8_t ByteSum(const std::vector<uint8_t>& bytes, size_t count) {
  unsigned sum = 0;
  for (size_t i = 0; i < count; ++i) sum += bytes[i];
  return static_cast<uint8_t>(sum);
}

// The first non-blank line: what format detection looks at.
std::string_view FirstLine(std::span<const uint8_t> content) {
  size_t start = 0;
  while (start < content.size() && IsBlank(content[start])) ++start;
  size_t end = start;
  while (end < content.size() && content[end] != '\n' && content[end] != '\r') ++end;
  return std::string_view(reinterpret_cast<const char*>(content.data()) + start, end - start);
}

bool AllHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return HexValue(static_cast<uint8_t>(c)) >= 0; });
}

constexpr uint8_t kElfMagic[4] = {0x7F, 'E', 'L', 'F'};

uint32_t Le16(std::span<const uint8_t> bytes, size_t at) {
  // The caller must make sure that at + 1 lies inside bytes.
  return uint32_t{bytes[at]} | uint32_t{bytes[at + 1]} << 8;
}

uint32_t Le32(std::span<const uint8_t> bytes, size_t at) { return ReadLe32(bytes.data() + at); }

}  // namespace

ImageFormat DetectImageFormat(std::span<const uint8_t> content) {
  // The binary ELF magic is tested first; the text formats are then judged by the first line
  // alone.
  if (content.size() >= 4 && std::equal(kElfMagic, kElfMagic + 4, content.begin())) return ImageFormat::Elf32;
  const std::string_view first = FirstLine(content);
  // The shortest records: ":00000001FF" and "S9030000FC".
  if (first.size() >= 11 && first[0] == ':' && AllHex(first.substr(1))) return ImageFormat::IntelHex;
  // A flat binary whose first line happens to look like a record is read as that text format.
  if (first.size() >= 10 && first[0] == 'S' && first[1] >= '0' && first[1] <= '9' && AllHex(first.substr(2))) {
    return ImageFormat::SRecord;
  }
  return ImageFormat::Flat;
}

const char* ImageFormatName(ImageFormat format) {
  switch (format) {
    case ImageFormat::Flat: return "flat binary";
    case ImageFormat::IntelHex: return "Intel HEX";
    case ImageFormat::SRecord: return "Motorola S-record";
    case ImageFormat::Elf32: return "ELF";
  }
  // Reached only for a value outside the named enumerators.
  return "unknown";
}

FlatImage FlattenImage(std::span<const uint8_t> content, uint32_t window) {
  switch (DetectImageFormat(content)) {
    case ImageFormat::IntelHex: return ReadIntelHex(content, window);
    case ImageFormat::SRecord: return ReadSRecord(content, window);
    case ImageFormat::Elf32: return ReadElf32(content, window);
    case ImageFormat::Flat: break;
  }
  // A flat binary gets no window or info-block check here: its bytes are the file's bytes.
  FlatImage result;
  result.bytes.assign(content.begin(), content.end());
  return result;
}

FlatImage ReadIntelHex(std::span<const uint8_t> content, uint32_t window) {
  constexpr ImageFormat kFormat = ImageFormat::IntelHex;
  Flattener flat(window);
  Lines lines(content);
  std::string_view line;
  uint32_t number = 0;
  uint64_t base = 0;  // from the last extended segment or linear address record
  std::vector<uint8_t> record;
  bool ended = false;
  // The loop stops at the end record, so nothing after it is read.
  while (!ended && lines.Next(line, number)) {
    if (line.empty()) continue;
    if (line[0] != ':') {
      return Refuse(kFormat, ImageFault::Malformed, number, "malformed record: it does not begin with ':'.");
    }
    if (auto bad = DecodeHexDigits(line.substr(1), 1, record)) return Refuse(kFormat, ImageFault::Malformed, number, *bad);
    // Five bytes is the least a record can hold: count, two address bytes, type and checksum.
    if (record.size() < 5) {
      return Refuse(kFormat, ImageFault::Malformed, number, "malformed record: too short for a record.");
    }
    const size_t length = record[0];
    // For example, ":0300300002337A1E" decodes to 8 bytes, and its count of 3 needs 3 + 5 = 8.
    if (record.size() != length + 5) {
      return Refuse(kFormat, ImageFault::Malformed, number,
                    "malformed record: its length field says " + std::to_string(length) +
                        " data bytes, but it holds " + std::to_string(record.size() - 5) + ".");
    }
    // All bytes, checksum included, must sum to 0 mod 256; the checksum the record needs is the
    // present one minus the sum. The example record sums to 0x100, which is 0.
    if (const uint8_t sum = ByteSum(record, record.size()); sum != 0) {
      return Refuse(kFormat, ImageFault::Checksum, number,
                    "checksum error: the checksum is " + Hex8(record.back()) + ", the record's bytes need " +
                        Hex8(static_cast<uint8_t>(record.back() - sum)) + ".");
    }
    // The 16-bit offset is big-endian and is added to base without wrapping, so a record that
    // crosses a 64 KiB boundary is placed in one straight run.
    const uint32_t offset = record[1] << 8 | record[2];
    const uint8_t type = record[3];
    const uint8_t* data = record.data() + 4;
    const auto expect_length = [&](size_t wanted) -> std::optional<FlatImage> {
      if (length == wanted) return std::nullopt;
      return Refuse(kFormat, ImageFault::Malformed, number,
                    "malformed record: a type " + Hex8(type).substr(2) + " record holds " + std::to_string(wanted) +
                        " data bytes, this one " + std::to_string(length) + ".");
    };
    switch (type) {
      case 0x00:
        if (auto fault = flat.Place(base + offset, data, length)) {
          return Refuse(kFormat, fault->first, number, fault->second);
        }
        break;
      case 0x01:
        if (auto bad = expect_length(0)) return *bad;
        ended = true;
        break;
      case 0x02:
        if (auto bad = expect_length(2)) return *bad;
        // A segment record shifts its value by 4: segment 0x1000 gives base 0x10000.
        base = uint64_t{uint32_t(data[0] << 8 | data[1])} << 4;
        break;
      case 0x04:
        if (auto bad = expect_length(2)) return *bad;
        // A linear record sets the upper 16 bits: 0x0800 gives base 0x08000000, so a data record
        // at offset 0x0010 lands at 0x08000010.
        base = uint64_t{uint32_t(data[0] << 8 | data[1])} << 16;
        break;
      case 0x03:  // start address (CS:IP): nothing to place
      case 0x05:  // start address (linear): nothing to place
        // Their lengths are checked, but their contents are dropped.
        if (auto bad = expect_length(4)) return *bad;
        break;
      default:
        return Refuse(kFormat, ImageFault::Malformed, number,
                      "malformed record: unknown record type " + Hex8(type) + ".");
    }
  }
  return flat.FinishText(kFormat, ended, "end-of-file record (type 01)");
}

FlatImage ReadSRecord(std::span<const uint8_t> content, uint32_t window) {
  constexpr ImageFormat kFormat = ImageFormat::SRecord;
  // Address bytes per record type S0..S9; 0 for the reserved S4.
  constexpr size_t kAddressBytes[10] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};
  Flattener flat(window);
  Lines lines(content);
  std::string_view line;
  uint32_t number = 0;
  uint64_t data_records = 0;
  std::vector<uint8_t> record;
  bool ended = false;
  while (!ended && lines.Next(line, number)) {
    if (line.empty()) continue;
    // Lines are checked before decoding, so the type digit can index kAddressBytes.
    if (line.size() < 2 || line[0] != 'S' || line[1] < '0' || line[1] > '9') {
      return Refuse(kFormat, ImageFault::Malformed, number,
                    "malformed record: it does not begin with 'S' and a type digit.");
    }
    const int type = line[1] - '0';
    // S4 is refused before its zero entry in kAddressBytes could be used.
    if (type == 4) return Refuse(kFormat, ImageFault::Malformed, number, "malformed record: S4 is a reserved type.");
    if (auto bad = DecodeHexDigits(line.substr(2), 2, record)) return Refuse(kFormat, ImageFault::Malformed, number, *bad);
    const size_t address_bytes = kAddressBytes[type];
    // The count covers the address, data and checksum bytes that follow it, so a record is one
    // byte longer than its count.
    if (record.empty() || record.size() != size_t{record[0]} + 1) {
      return Refuse(kFormat, ImageFault::Malformed, number,
                    "malformed record: its count field says " + std::to_string(record.empty() ? 0 : record[0]) +
                        " bytes follow, but " + std::to_string(record.empty() ? 0 : record.size() - 1) + " do.");
    }
    // A record must hold at least the count, its address bytes and the checksum.
    if (record.size() < 1 + address_bytes + 1) {
      return Refuse(kFormat, ImageFault::Malformed, number,
                    "malformed record: too short for an S" + std::to_string(type) + " record.");
    }
    // The bytes must sum to 0xFF. If they sum to 0xFE, the checksum needed is the present one plus
    // 1, which is what back() + 0xFF - sum gives.
    if (const uint8_t sum = ByteSum(record, record.size()); sum != 0xFF) {
      return Refuse(kFormat, ImageFault::Checksum, number,
                    "checksum error: the checksum is " + Hex8(record.back()) + ", the record's bytes need " +
                        Hex8(static_cast<uint8_t>(record.back() + 0xFF - sum)) + ".");
    }
    uint64_t address = 0;
    // The address is big-endian, 2, 3 or 4 bytes long by type; S1, S2 and S3 records are placed at
    // it directly, with no base.
    for (size_t i = 0; i < address_bytes; ++i) address = address << 8 | record[1 + i];
    const uint8_t* data = record.data() + 1 + address_bytes;
    // The data is what remains after the count byte, the address bytes and the checksum.
    const size_t length = record.size() - 2 - address_bytes;
    switch (type) {
      case 1:
      case 2:
      case 3:
        if (auto fault = flat.Place(address, data, length)) return Refuse(kFormat, fault->first, number, fault->second);
        // Only S1, S2 and S3 records are counted; S0 headers are not.
        ++data_records;
        break;
      case 5:
      case 6:
        // S5 and S6 carry a count in their address field; it must equal the data records seen
        // before it.
        if (address != data_records) {
          return Refuse(kFormat, ImageFault::Malformed, number,
                        "malformed file: the record count says " + std::to_string(address) +
                            " data records, the file holds " + std::to_string(data_records) + " before it.");
        }
        break;
      case 7:
      case 8:
      case 9:
        // S7, S8 and S9 carry a start address, which is not used; they stop the loop.
        ended = true;
        break;
      default:  // S0: the header, text for people
        break;
    }
  }
  return flat.FinishText(kFormat, ended, "termination record (S7, S8 or S9)");
}

FlatImage ReadElf32(std::span<const uint8_t> content, uint32_t window) {
  constexpr ImageFormat kFormat = ImageFormat::Elf32;
  // These are the ELF32 file header size, program header size and the PT_LOAD type value.
  constexpr size_t kHeaderSize = 52;
  constexpr size_t kProgramHeaderSize = 32;
  constexpr uint32_t kLoad = 1;
  // Six bytes are needed to read the class at offset 4 and the byte order at offset 5.
  if (content.size() < 6 || !std::equal(kElfMagic, kElfMagic + 4, content.begin())) {
    return Refuse(kFormat, ImageFault::Malformed, 0, "malformed ELF file: no ELF identification.");
  }
  const uint8_t elf_class = content[4];
  const uint8_t byte_order = content[5];
  // In ELF, class 1 is 32-bit and class 2 is 64-bit; byte order 1 is little-endian and 2 is
  // big-endian.
  if (elf_class == 2) {
    return Refuse(kFormat, ImageFault::ElfKind, 0,
                  "a 64-bit ELF file; only 32-bit little-endian ELF files are accepted.");
  }
  if (elf_class != 1) return Refuse(kFormat, ImageFault::Malformed, 0, "malformed ELF file: unknown class " + Hex8(elf_class) + ".");
  if (byte_order == 2) {
    return Refuse(kFormat, ImageFault::ElfKind, 0,
                  "a big-endian ELF file; only 32-bit little-endian ELF files are accepted.");
  }
  if (byte_order != 1) {
    return Refuse(kFormat, ImageFault::Malformed, 0, "malformed ELF file: unknown byte order " + Hex8(byte_order) + ".");
  }
  if (content.size() < kHeaderSize) return Refuse(kFormat, ImageFault::Malformed, 0, "malformed ELF file: the header is cut short.");

  // In the ELF32 header these are e_phoff at 0x1C, e_phentsize at 0x2A and e_phnum at 0x2C.
  const uint64_t table = Le32(content, 0x1C);
  const uint32_t entry_size = Le16(content, 0x2A);
  const uint32_t entries = Le16(content, 0x2C);
  // Entries larger than 32 bytes are stepped over by entry_size; smaller ones are refused so that
  // reads up to offset 19 stay inside each entry.
  if (entries > 0 && entry_size < kProgramHeaderSize) {
    return Refuse(kFormat, ImageFault::Malformed, 0,
                  "malformed ELF file: program headers of " + std::to_string(entry_size) + " bytes.");
  }
  // The 64-bit sum cannot wrap, and it bounds every entry read below to lie inside the file.
  if (table + uint64_t{entries} * entry_size > content.size()) {
    return Refuse(kFormat, ImageFault::Malformed, 0,
                  "malformed ELF file: the program header table lies beyond the end of the file.");
  }
  Flattener flat(window);
  bool loaded = false;
  for (uint32_t i = 0; i < entries; ++i) {
    const size_t at = static_cast<size_t>(table + uint64_t{i} * entry_size);
    // Only the type at +0, the file offset at +4, the physical address at +12 and the file size at
    // +16 are read; bytes are placed at the physical address, not at the virtual address at +8.
    if (Le32(content, at) != kLoad) continue;
    const uint64_t offset = Le32(content, at + 4);
    const uint64_t physical = Le32(content, at + 12);
    const uint64_t file_size = Le32(content, at + 16);
    if (file_size == 0) continue;  // memory only (.bss): nothing goes to the flash
    // Both values come from 32-bit fields held in 64 bits, so the sum cannot wrap.
    if (offset + file_size > content.size()) {
      // Program headers are numbered from 1 in messages, so the first is "program header 1".
      return Refuse(kFormat, ImageFault::Malformed, i + 1,
                    "malformed ELF file: the segment's contents lie beyond the end of the file.", "program header");
    }
    if (auto fault = flat.Place(physical, content.data() + offset, static_cast<size_t>(file_size))) {
      return Refuse(kFormat, fault->first, i + 1, fault->second, "program header");
    }
    loaded = true;
  }
  // An object file or an image linked without its sections: not one byte for the flash.
  if (!loaded) {
    // The message tells apart a file with no program headers from one whose headers hold no LOAD
    // segment with contents.
    const std::string why = entries == 0 ? "it has no program headers (an object file, not linked?)"
                                         : "none of its " + std::to_string(entries) +
                                               " program headers is a LOAD segment with contents";
    return Refuse(kFormat, ImageFault::NoData, 0,
                  "no loadable segments: " + why + ", so nothing would go to the flash.");
  }
  // ELF data must also reach the info block, or Finish refuses the image.
  return flat.Finish(kFormat);
}

}  // namespace kelvor::formats
