/*
 * Parses the --fault text into a FaultSpec by taking suffixes off from the right: first @AFTER,
 * then xCOUNT, and only then splitting the rest on ':' into group, command, kind and an optional
 * arg. Group and command names come from small tables, with numbers accepted as a fallback. Number
 * limits the digit count so that strtoull cannot overflow, and its callers check the range. Any
 * malformed part makes the whole result empty.
 */
#include "fault_spec.h"

#include <cctype>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "protocol.h"

namespace kelvor::sim {
namespace {

struct Name {
  std::string_view text;
  uint8_t value;
};

constexpr Name kGroups[] = {{"info", GROUP_INFO}, {"boot", GROUP_BOOT}};
constexpr Name kInfoCommands[] = {{"mode", INFO_GET_MODE},
                                  {"device-info", INFO_GET_DEVICE_INFO},
                                  {"id", INFO_GET_ID},
                                  {"read-flash", INFO_READ_FLASH},
                                  {"status", INFO_GET_STATUS}};
constexpr Name kBootCommands[] = {{"enter", BOOT_ENTER},   {"unlock", BOOT_UNLOCK}, {"erase", BOOT_ERASE},
                                  {"write", BOOT_WRITE},   {"finish", BOOT_FINISH}, {"reboot", BOOT_REBOOT}};

// Empty text is not all digits, so a bare trailing '@' fails and a bare trailing 'x' is not read
// as a count.
bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Reads hex only when hex_allowed and the text has a 0x or 0X prefix followed by digits; at most
// 10 digits keeps the value at or below 9999999999 or 0xFFFFFFFFFF, so strtoull cannot overflow.
std::optional<uint64_t> Number(std::string_view text, bool hex_allowed) {
  int base = 10;
  if (hex_allowed && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  if (text.empty() || text.size() > 10) return std::nullopt;
  for (const char c : text) {
    if (!(base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c)))) {
      return std::nullopt;
    }
  }
  return std::strtoull(std::string(text).c_str(), nullptr, base);
}

template <size_t N>
std::optional<uint8_t> Code(std::string_view text, const Name (&names)[N]) {
  for (const auto& name : names) {
    if (name.text == text) return name.value;
  }
  const auto number = Number(text, true);
  if (!number || *number > 0xFF) return std::nullopt;
  return static_cast<uint8_t>(*number);
}

// Keeps empty parts and always returns at least one: "a::b" gives a, an empty part, and b.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

}  // namespace

std::optional<FaultSpec> ParseFaultSpec(const std::string& whole) {
  std::string_view text = whole;
  FaultSpec spec;

  // An '@' and digits at the very end: replies that leave untouched first.
  if (const size_t at = text.rfind('@'); at != std::string_view::npos) {
    const auto after = AllDigits(text.substr(at + 1)) ? Number(text.substr(at + 1), false) : std::nullopt;
    if (!after || *after > UINT32_MAX) return std::nullopt;
    spec.fault.after = static_cast<uint32_t>(*after);
    text = text.substr(0, at);
  }

  // A count suffix: 'x' and digits at the very end (ARG is decimal, so this
  // cannot be part of it).
  if (const size_t x = text.rfind('x'); x != std::string_view::npos && AllDigits(text.substr(x + 1))) {
    const auto count = Number(text.substr(x + 1), false);
    if (!count || *count == 0 || *count > INT32_MAX) return std::nullopt;
    spec.fault.count = static_cast<int32_t>(*count);
    text = text.substr(0, x);
  }

  const auto parts = Split(text, ':');
  // GROUP, COMMAND and KIND are required and ARG is optional, so any other number of parts fails.
  if (parts.size() < 3 || parts.size() > 4) return std::nullopt;

  const auto group = Code(parts[0], kGroups);
  if (!group) return std::nullopt;
  spec.group = *group;
  // Any group but boot, numeric groups included, looks its command up in the info table; a numeric
  // command works with either table.
  const auto command = *group == GROUP_BOOT ? Code(parts[1], kBootCommands) : Code(parts[1], kInfoCommands);
  if (!command) return std::nullopt;
  spec.command = *command;

  const auto kind = FaultKindNamed(parts[2]);
  if (!kind) return std::nullopt;
  spec.fault.kind = *kind;
  // Faults that bend one command's action would do nothing elsewhere.
  if (*kind == FaultKind::Unstored && !(spec.group == GROUP_BOOT && spec.command == BOOT_WRITE)) return std::nullopt;
  if (*kind == FaultKind::WrongAddress && !(spec.group == GROUP_INFO && spec.command == INFO_READ_FLASH)) {
    return std::nullopt;
  }

  // ARG is decimal only, limited to what Fault's arg holds, and to one byte for a status.
  if (parts.size() == 4) {
    const auto arg = Number(parts[3], false);
    if (!arg || *arg > UINT32_MAX) return std::nullopt;
    if (spec.fault.kind == FaultKind::Status && *arg > 0xFF) return std::nullopt;
    spec.fault.arg = static_cast<uint32_t>(*arg);
  }
  return spec;
}

}  // namespace kelvor::sim
