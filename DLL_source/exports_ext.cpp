// The extension exports, documented in Kelvor_MCU_Update_Ext.h: the connected
// port, the device's identity through the command layer, and finding devices
// through the serial link.
#include <cstring>
#include <string>
#include <vector>

#include "Kelvor_MCU_Update_Ext.h"
#include "command_exchange.h"
#include "firmware_image.h"
#include "port_name.h"
#include "serial_link.h"
#include "update_api.h"
#include "wire_trace.h"

using namespace kelvor;

namespace {

int32_t FromCommand(int32_t result) {
  switch (result) {
    case CMD_OK: return MCU_EXT_OK;
    case CMD_PORT_CLOSED: return MCU_EXT_NOT_CONNECTED;
    case CMD_WRITE_FAILED: return MCU_EXT_WRITE_FAILED;
    case CMD_NO_REPLY: return MCU_EXT_NO_ANSWER;
    case CMD_NULL_ARGUMENT: return MCU_EXT_NULL_ARGUMENT;
  }
  return MCU_EXT_BAD_ANSWER;
}

// Copies `text` and its NUL when they fit.
int32_t CopyText(const std::string& text, char* buffer, uint32_t capacity) {
  if (!buffer) return MCU_EXT_NULL_ARGUMENT;
  if (text.size() + 1 > capacity) return MCU_EXT_TOO_SMALL;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return MCU_EXT_OK;
}

}  // namespace

extern "C" {

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_GetPortName(char* buffer, uint32_t capacity) {
  if (!LinkPort()) return MCU_EXT_NOT_CONNECTED;
  return CopyText(MCU_LinkPortName(), buffer, capacity);
}

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_GetIdText(char* buffer, uint32_t capacity) {
  if (!buffer) return MCU_EXT_NULL_ARGUMENT;
  char text[17] = {};
  const int32_t result = MCU_Cmd_GetId(text);
  if (result != CMD_OK) return FromCommand(result);
  return CopyText(text, buffer, capacity);
}

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_GetForeignIdText(char* buffer, uint32_t capacity) {
  const std::string text = MCU_LinkForeignId();
  if (text.empty()) return buffer ? MCU_EXT_NO_ANSWER : MCU_EXT_NULL_ARGUMENT;
  return CopyText(text, buffer, capacity);
}

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_GetMode(int32_t* mode) {
  if (!mode) return MCU_EXT_NULL_ARGUMENT;
  return FromCommand(MCU_Cmd_GetMode(mode));
}

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_GetDeviceInfo(MCU_Update_DeviceInfo* info, uint32_t size) {
  if (!info) return MCU_EXT_NULL_ARGUMENT;
  if (size < sizeof(MCU_Update_DeviceInfo)) return MCU_EXT_TOO_SMALL;
  MCU_Update_DeviceInfo got{};
  const int32_t result = MCU_Cmd_GetDeviceInfo(got.text_a, got.text_b, got.text_c, got.text_d, got.text_e, &got.byte_e,
                                               &got.value_1, &got.value_2, &got.value_3, &got.value_4);
  if (result != CMD_OK) return FromCommand(result);
  *info = got;
  return MCU_EXT_OK;
}

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_FindDevices(const char* port_name, char* names, uint32_t capacity,
                                                              uint32_t* count) {
  if (!port_name || !count || (!names && capacity > 0)) return MCU_EXT_NULL_ARGUMENT;
  const PortName name = ParsePortName(port_name);
  if (name.kind == PortKind::Invalid) return MCU_EXT_BAD_PORT_NAME;
  MCU_LinkDisconnect();
  const std::vector<std::string> found = MCU_FindDevices(port_name);
  *count = static_cast<uint32_t>(found.size());
  size_t needed = 0;
  for (const auto& path : found) needed += path.size() + 1;
  if (needed > capacity) return MCU_EXT_TOO_SMALL;
  for (const auto& path : found) {
    std::memcpy(names, path.c_str(), path.size() + 1);
    names += path.size() + 1;
  }
  return MCU_EXT_OK;
}

MCU_UPDATE_API void MCU_UPDATE_CALL MCU_Update_RequestStop(void) { kelvor::RequestStop(); }

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_GetLineCounters(MCU_Update_LineCounters* counters,
                                                                  uint32_t size) {
  if (!counters) return MCU_EXT_NULL_ARGUMENT;
  if (size < sizeof(MCU_Update_LineCounters)) return MCU_EXT_TOO_SMALL;
  const LineCounters now = MCU_LineCounters();
  *counters = {.stray_replies = now.stray_replies, .time_outs = now.time_outs};
  return MCU_EXT_OK;
}

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_SettleLine(void) { return FromCommand(MCU_SettleLine()); }

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_RewriteCheckedBlock(void) { return MCU_RewriteCheckedBlock(); }

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_CheckInfoBlock(void) { return MCU_CheckInfoBlock(); }

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_LoadImage(const uint8_t* bytes, uint32_t size, char* version,
                                                            uint32_t capacity) {
  return MCU_LoadImageBytes(bytes, size, version, capacity);
}

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_GetTraceProblem(char* buffer, uint32_t capacity) {
  return CopyText(TraceProblem(), buffer, capacity);
}

}  // extern "C"
