#include "port_diagnosis.h"

#include "cli_platform.h"
#include "remote_diagnosis.h"

namespace kelvor::cli {

std::string ActivePortPath() {
  const std::string configured = ConfiguredPortName();
  return configured.empty() ? platform::DefaultPort() : configured;
}

std::string ExplainOpenFailure(const std::string& path) {
  const PortName name = ParsePortName(path);
  if (name.kind == PortKind::Invalid) {
    return "cannot use the port name \"" + path + "\": " + name.problem + ".";
  }
  if (name.kind == PortKind::Socket || name.kind == PortKind::Rfc2217) return ExplainRemoteOpenFailure(path, name);
  const platform::PortDiagnosis diagnosis = platform::DiagnosePort(path);
  if (!diagnosis.choose_another_port) return diagnosis.reason;
  return diagnosis.reason + "\nChoose the port with --port PATH or the " + PORT_SETTING + " variable.";
}

std::string ExplainSilentDevice(const std::string& path, const std::string& family) {
  return "no " + family + " device answered on " + path +
         ". Check that:\n"
         "  - the device is powered on;\n"
         "  - the serial cable is connected at both ends;\n"
         "  - " + path + " is the device's port (choose another with --port PATH or " +
         PORT_SETTING +
         ");\n"
         "  - it is a " + family + " device;\n"
         "  - the device runs firmware that supports updates (it must answer identification).";
}

}  // namespace kelvor::cli
