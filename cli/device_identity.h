// The port a run uses when it is `auto`, and what the connected device says
// it is: shared by info and flash.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Kelvor_MCU_Update_Ext.h"

namespace kelvor::cli {

// With the active port `auto` or `auto:GLOB`: probes the candidates and, when
// exactly one device of the family answers, points the library at it and
// returns kExitSuccess with `port` set to it. Otherwise kExitConnect with
// `error` saying why: none answered (the checklist), or several did (they
// are listed, and the user is asked to choose one). Any other port: left as
// it is, kExitSuccess.
int ResolveAutoPort(std::string& port, std::string& error);

struct DeviceIdentity {
  std::string port;
  std::string id_text;
  int32_t mode = -1;
  MCU_Update_DeviceInfo info{};
};

// Asks the connected device; nullopt with `error` set when a query fails.
std::optional<DeviceIdentity> ReadIdentity(std::string& error);

nlohmann::ordered_json IdentityJson(const DeviceIdentity& identity);
// "KV520-SIM-0001 on /dev/ttyUSB0, update mode, board KVB-520 REV-A"
std::string IdentitySummary(const DeviceIdentity& identity);
// One "name  value" line per fact.
std::string IdentityLines(const DeviceIdentity& identity);

}  // namespace kelvor::cli
