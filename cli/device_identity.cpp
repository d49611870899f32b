/*
 * Reads what a connected device reports about itself through the update library's session calls,
 * then renders it three ways. ReadIdentity fills a DeviceIdentity with the port, identification
 * text, mode and information record. It stops at the first query that fails and leaves a sentence
 * in the caller's error string. IdentityJson, IdentitySummary and IdentityLines only format that
 * struct. Every fixed-size text field of the record goes through Text, so output stops at the
 * field's NUL or its size, whichever comes first.
 */
#include "device_identity.h"

#include <cstring>
#include <string_view>

#include "image_facts.h"
#include "image_formats.h"
#include "protocol.h"

namespace kelvor::cli {
namespace {

// The device's bytes up to their NUL, with anything unprintable shown as '?'.
std::string Text(const char* field, size_t size) {
  // strnlen bounds the length by the field's size, so a field filled to the end with no NUL still
  // yields at most `size` characters and never reads past the field.
  return Printable(std::string(field, strnlen(field, size)));
}

// Unknown modes keep their number rather than being given a name: a mode value of 7 reads "mode
// 7".
std::string ModeName(int32_t mode) {
  if (mode == MODE_APPLICATION) return "application mode";
  if (mode == MODE_UPDATE) return "update mode";
  return "mode " + std::to_string(mode);
}

// Three known result codes get their own sentence naming the query. Any other code falls through
// to the generic text with its number, e.g. 42 for the mode query gives "the mode query failed
// (code 42)."
std::string QueryFailure(const char* what, int32_t result) {
  switch (result) {
    case MCU_EXT_NO_ANSWER: return std::string("the device did not answer the ") + what + " query.";
    case MCU_EXT_BAD_ANSWER: return std::string("the device's answer to the ") + what + " query was malformed.";
    case MCU_EXT_WRITE_FAILED: return std::string("sending the ") + what + " query failed (port gone?).";
  }
  return std::string("the ") + what + " query failed (code " + std::to_string(result) + ").";
}

// The port as the user named it: the library may reach a COM port through the
// device namespace ("\\.\COM10" for "COM10"), which is the same port.
std::string PortAsNamed(const std::string& opened, const std::string& named) {
  constexpr std::string_view kDeviceNamespace = "\\\\.\\";
  // Only an exact match after the prefix is mapped back: "\\.\COM10" opened for the name "COM10"
  // returns "COM10". Any other opened name is returned unchanged, including a prefixed one that
  // differs from the named port.
  if (opened.starts_with(kDeviceNamespace) && opened.substr(kDeviceNamespace.size()) == named) return named;
  return opened;
}

}  // namespace

// The queries run in a fixed order: port name, identification text, mode, then the information
// record. The first failure returns nullopt with `error` set, and the partly filled identity is
// dropped.
std::optional<DeviceIdentity> ReadIdentity(MCU_Session* session, const std::string& named, std::string& error) {
  DeviceIdentity identity;
  // The buffer is zeroed and passed with its full size.
  char port[4096] = {};
  if (const int32_t r = MCU_Session_GetPortName(session, port, sizeof port); r != MCU_EXT_OK) {
    error = "the library reports no connection (code " + std::to_string(r) + ").";
    return std::nullopt;
  }
  identity.port = PortAsNamed(port, named);
  // One query at a time, so that a failure names the one that failed.
  char id[17] = {};
  if (const int32_t r = MCU_Session_GetIdText(session, id, sizeof id); r != MCU_EXT_OK) {
    error = QueryFailure("identification", r);
    return std::nullopt;
  }
  identity.id_text = Text(id, sizeof id);
  if (const int32_t r = MCU_Session_GetMode(session, &identity.mode); r != MCU_EXT_OK) {
    error = QueryFailure("mode", r);
    return std::nullopt;
  }
  // The record is written straight into identity.info, passed along with its size.
  if (const int32_t r = MCU_Session_GetDeviceInfo(session, &identity.info, sizeof identity.info); r != MCU_EXT_OK) {
    error = QueryFailure("device information", r);
    return std::nullopt;
  }
  return identity;
}

// An ordered_json keeps the keys in the order written here. byte_e is emitted as a number, and the
// four values go out under descriptive keys.
nlohmann::ordered_json IdentityJson(const DeviceIdentity& identity) {
  const MCU_Update_DeviceInfo& info = identity.info;
  return {{"port", identity.port},
          {"id_text", identity.id_text},
          {"mode", identity.mode},
          {"device_info",
           {{"text_a", Text(info.text_a, sizeof info.text_a)},
            {"text_b", Text(info.text_b, sizeof info.text_b)},
            {"text_c", Text(info.text_c, sizeof info.text_c)},
            {"text_d", Text(info.text_d, sizeof info.text_d)},
            {"text_e", Text(info.text_e, sizeof info.text_e)},
            {"byte_e", info.byte_e},
            // value_1 to value_4, named for what they hold.
            {"flash_size", info.value_1},
            {"flash_base", info.value_2},
            {"application_base", info.value_3},
            {"block_size", info.value_4}}}};
}

// Of the information record, only text C appears in the one-line summary, where it is labelled as
// the board.
std::string IdentitySummary(const DeviceIdentity& identity) {
  return identity.id_text + " on " + identity.port + ", " + ModeName(identity.mode) + ", board " +
         Text(identity.info.text_c, sizeof identity.info.text_c);
}

std::string IdentityLines(const DeviceIdentity& identity) {
  const MCU_Update_DeviceInfo& info = identity.info;
  std::string lines;
  // Each name is padded with spaces to 16 columns before its value, so the values line up: "Port"
  // gets 12 spaces, "Text D (serial)" gets one.
  auto line = [&lines](const char* name, const std::string& value) {
    lines += name;
    lines.append(16 - std::strlen(name), ' ');
    lines += value + "\n";
  };
  line("Port", identity.port);
  line("Identification", identity.id_text);
  line("Mode", std::to_string(identity.mode) + " (" + ModeName(identity.mode) + ")");
  line("Text A", Text(info.text_a, sizeof info.text_a));
  line("Text B", Text(info.text_b, sizeof info.text_b));
  line("Text C (board)", Text(info.text_c, sizeof info.text_c));
  line("Text D (serial)", Text(info.text_d, sizeof info.text_d));
  line("Text E", Text(info.text_e, sizeof info.text_e));
  line("Byte E", std::to_string(info.byte_e));
  // Sizes go through Grouped and addresses through Hex32, so fields of the same record read
  // differently according to their kind.
  line("Flash size", Grouped(info.value_1) + " bytes");
  line("Flash base", formats::Hex32(info.value_2));
  line("Application at", formats::Hex32(info.value_3));
  line("Block size", Grouped(info.value_4) + " bytes");
  return lines;
}

}  // namespace kelvor::cli
