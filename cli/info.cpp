// info: connect, and print what the device says it is.
#include <iostream>

#include "Kelvor_MCU_Update.h"
#include "commands.h"
#include "device_identity.h"
#include "fleet.h"
#include "port_diagnosis.h"
#include "progress.h"
#include "session_settings.h"
#include "stages.h"

namespace kelvor::cli {
namespace {

// Every failure of info exits with kExitConnect, whether from port lookup, session creation,
// connecting or reading the identity. The error is always printed; with --json a JSON object with
// ok false also goes to stdout.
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
  // Without --port, DefaultPortName() names the port; an auto name is resolved to one real port by
  // FindTheDevice before any session is made.
  const std::string named = options.port ? *options.port : DefaultPortName();
  std::string port = named;
  std::string error;
  if (IsAutoPort(named) && !FindTheDevice(named, port, error)) return Fail(error, options.json);

  // info never unlocks or finishes: the keys are not its business.
  const SessionChoices choices = ReadSessionChoices(options.trace, false);
  Session session;
  if (const int32_t made = session.Create(port, choices); made != MCU_SESSION_OK) {
    // A port name the library rejects gets the same explanation as a port that cannot be opened;
    // any other code is reported with the library's result text.
    return Fail(made == MCU_SESSION_BAD_PORT_NAME ? ExplainOpenFailure(port)
                                                  : "the library could not make a session for " + port + ": " +
                                                        MCU_Session_ResultText(MCU_OP_SESSION, made) + ".",
                options.json);
  }
  // Only MCU_CONNECT_OK goes on; codes without their own explanation are reported by number.
  switch (const int32_t result = MCU_Session_Connect(session.get())) {
    case MCU_CONNECT_OK: break;
    case MCU_CONNECT_PORT_FAILED: return Fail(ExplainOpenFailure(port), options.json);
    case MCU_CONNECT_NO_DEVICE: return Fail(ExplainNoDevice(session.get(), port), options.json);
    default: return Fail("connecting failed (code " + std::to_string(result) + ").", options.json);
  }
  const std::optional<DeviceIdentity> identity = ReadIdentity(session.get(), port, error);
  if (!identity) return Fail(error, options.json);
  // IdentityJson's fields are merged after the four fixed keys, so the ordered object still starts
  // with schema, event, ok and exit_code.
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
