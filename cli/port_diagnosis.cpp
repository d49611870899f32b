/*
 * Builds the operator's explanations for connection failures by looking at the port name and the
 * port itself. Each name is first sorted by ParsePortName: invalid names get the parser's problem,
 * network names go to ExplainRemoteOpenFailure, and local devices go to the platform's diagnosis.
 * A port that opened but got no answer gets a checklist. For local device ports only, that
 * checklist includes a line naming the processes that also hold the port open. ExplainNoneFound
 * and ExplainNoDevice both end in that same checklist unless no port was there to probe at all.
 */
#include "port_diagnosis.h"

#include <cstdlib>
#include <vector>

#include "Kelvor_MCU_Update_Ext.h"
#include "cli_platform.h"
#include "image_facts.h"
#include "port_list.h"
#include "protocol.h"
#include "remote_diagnosis.h"

namespace kelvor::cli {
namespace {

// Another program reading the port takes the device's replies before the
// library sees them.
std::string OtherReaders(const std::string& path) {
  // The line first claims there are no other readers; when some are found, their list replaces the
  // closing ";". Two readers "a" and "b" give ": it is open in processes a, b;".
  std::string line = "  - no other program reads " + path + " (a terminal program or `cat` would take the "
                     "device's replies)";
  const std::vector<std::string> readers = platform::PortReaders(path);
  if (readers.empty()) return line + ";\n";
  line += ": it is open in process";
  line += readers.size() == 1 ? " " : "es ";
  for (size_t i = 0; i < readers.size(); ++i) line += (i ? ", " : "") + readers[i];
  return line + ";\n";
}

}  // namespace

std::string ActivePortPath() {
  const char* configured = std::getenv(PORT_SETTING);
  // A set but empty variable counts as unset, so the platform default is used.
  return configured && *configured ? configured : platform::DefaultPort();
}

std::string ExplainOpenFailure(const std::string& path) {
  const PortName name = ParsePortName(path);
  if (name.kind == PortKind::Invalid) {
    return "cannot use the port name \"" + path + "\": " + name.problem + ".";
  }
  if (name.kind == PortKind::Socket || name.kind == PortKind::Rfc2217) return ExplainRemoteOpenFailure(path, name);
  const platform::PortDiagnosis diagnosis = platform::DiagnosePort(path);
  // The diagnosis decides whether adding the --port hint makes sense; when it does not, the reason
  // stands alone.
  if (!diagnosis.choose_another_port) return diagnosis.reason;
  return diagnosis.reason + "\nChoose the port with --port PATH or the " + PORT_SETTING + " variable.";
}

std::string ExplainSilentDevice(const std::string& path, const std::string& family, const std::string& foreign_id) {
  if (!foreign_id.empty()) {
    return "a device of another family answered on " + path + ": it identifies as \"" + foreign_id +
           "\", and this tool updates " + family + " devices. Choose the port of a " + family +
           " device with --port PATH or " + PORT_SETTING + ".";
  }
  // Only local device ports can be checked for other readers; network names skip that line.
  const bool local = ParsePortName(path).kind == PortKind::Device;
  return "no " + family + " device answered on " + path +
         ". Check that:\n"
         "  - the device is powered on;\n"
         "  - the serial cable is connected at both ends;\n"
         "  - " + path + " is the device's port (choose another with --port PATH or " +
         PORT_SETTING +
         ");\n" + (local ? OtherReaders(path) : std::string()) +
         "  - it is a " + family + " device;\n"
         "  - the device runs firmware that supports updates (it must answer identification).";
}

std::string ExplainNoneFound(const std::string& auto_name) {
  const PortName name = ParsePortName(auto_name);
  // An empty candidate list means there was nothing to probe. A bare `auto` and `auto:GLOB` get
  // different texts.
  if (::kelvor::platform::AutoPortCandidates(name.glob).empty()) {
    return name.glob.empty()
               ? "no serial ports found: --port auto probes USB serial adapters, and none is present "
                 "(kelvor-mcu-update ports lists the ports; auto:GLOB probes others)."
               : "no serial ports found that match " + name.glob + ".";
  }
  // Ports were probed but none answered, so the checklist names the auto name itself as the path.
  return ExplainSilentDevice(auto_name, FAMILY_CODE);
}

std::string ExplainNoDevice(const std::string& path) {
  // The buffer is zero-filled, and the text is passed through Printable before it reaches the
  // message.
  char foreign[17] = {};
  const bool answered = MCU_Update_GetForeignIdText(foreign, sizeof foreign) == MCU_EXT_OK;
  return ExplainSilentDevice(path, FAMILY_CODE, answered ? Printable(foreign) : std::string());
}

bool PortGone(const std::string& path) {
  // Network names are never reported as gone, whatever PortVanished would say.
  return ParsePortName(path).kind == PortKind::Device && platform::PortVanished(path);
}

std::string PortGoneText(const std::string& path) {
  return "the port " + path + " disappeared (the adapter was unplugged or the device left the line)";
}

}  // namespace kelvor::cli
