/*
 * Turns a failed open of a network port into a readable message. It resolves the host again to
 * tell a name that does not resolve apart from a resolved host where nothing accepted the
 * connection. For rfc2217 ports, the second message also names the line setup as a possible cause.
 */
#include "remote_diagnosis.h"

#include "host_lookup.h"

namespace kelvor::cli {

std::string ExplainRemoteOpenFailure(const std::string& path, const PortName& name) {
  const std::string opening = "cannot open the network port " + path + ": ";
  const ::kelvor::platform::HostLookup lookup = ::kelvor::platform::LookUpHost(name.host, name.tcp_port);
  // No addresses means the lookup itself failed; `problem` carries the resolver's reason.
  if (lookup.addresses.empty()) {
    return opening + "cannot resolve " + name.host + " (" + lookup.problem +
           "). Check the host name, or give the address instead.";
  }
  std::string reason = opening + "nothing accepted a connection at " + name.host + " port " +
                       std::to_string(name.tcp_port);
  if (name.kind == PortKind::Rfc2217) {
    reason += ", or the server did not set the line to 115200 8N1 through the com port control option";
  }
  return reason + ". Check that the port server (ser2net) runs there and serves the device on that port.";
}

}  // namespace kelvor::cli
