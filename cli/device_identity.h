// What the connected device says it is: shared by info and flash.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Kelvor_MCU_Update_Ext.h"

namespace kelvor::cli {

struct DeviceIdentity {
  std::string port;
  std::string id_text;
  int32_t mode = -1;
  MCU_Update_DeviceInfo info{};
};

// Asks the device `session` is connected to, which was named `named`;
// nullopt with `error` set when a query fails.
std::optional<DeviceIdentity> ReadIdentity(MCU_Session* session, const std::string& named, std::string& error);

nlohmann::ordered_json IdentityJson(const DeviceIdentity& identity);
// "KV520-SIM-0001 on /dev/ttyUSB0, update mode, board KVB-520 REV-A"
std::string IdentitySummary(const DeviceIdentity& identity);
// One "name  value" line per fact.
std::string IdentityLines(const DeviceIdentity& identity);

}  // namespace kelvor::cli
