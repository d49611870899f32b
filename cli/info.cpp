// info: connect, and print what the device says it is.
#include <iostream>

#include "Kelvor_MCU_Update.h"
#include "cli_platform.h"
#include "commands.h"
#include "device_identity.h"
#include "stages.h"
#include "image_facts.h"
#include "port_diagnosis.h"
#include "progress.h"
#include "trace_setting.h"

namespace kelvor::cli {
namespace {

struct LinkGuard {
  ~LinkGuard() { MCU_Update_Disconnect(); }
};

int Fail(const std::string& message, bool json) {
  if (json) {
    PrintJson({{"schema", kJsonSchema}, {"event", "info"}, {"ok", false}, {"exit_code", kExitConnect},
               {"message", message}});
  }
  PrintError(message);
  return kExitConnect;
}

}  // namespace

int RunInfo(const InfoOptions& options) {
  std::string port;
  std::string error;
  if (options.port && !platform::SetEnvironment(PORT_SETTING, *options.port)) {
    return Fail(std::string("could not hand --port to the update library (setting ") + PORT_SETTING + " failed).",
                options.json);
  }
  if (options.trace && !platform::SetEnvironment(TRACE_SETTING, *options.trace)) {
    return Fail(std::string("could not hand --trace to the update library (setting ") + TRACE_SETTING + " failed).",
                options.json);
  }
  if (ResolveAutoPort(port, error) != kExitSuccess) return Fail(error, options.json);

  LinkGuard link;
  switch (const int32_t result = MCU_Update_Connect()) {
    case MCU_CONNECT_OK: break;
    case MCU_CONNECT_PORT_FAILED: return Fail(ExplainOpenFailure(port), options.json);
    case MCU_CONNECT_NO_DEVICE: return Fail(ExplainNoDevice(port), options.json);
    default: return Fail("connecting failed (code " + std::to_string(result) + ").", options.json);
  }
  const std::optional<DeviceIdentity> identity = ReadIdentity(error);
  if (!identity) return Fail(error, options.json);
  if (options.json) {
    nlohmann::ordered_json out = {{"schema", kJsonSchema}, {"event", "info"}, {"ok", true}, {"exit_code", 0}};
    out.update(IdentityJson(*identity));
    PrintJson(out);
  } else {
    std::cout << IdentityLines(*identity) << std::flush;
  }
  return kExitSuccess;
}

}  // namespace kelvor::cli
