// Why a network port (socket://, rfc2217://) could not be opened. The
// library reports a bare code; this looks the host up again, as the library
// does, to tell a name without an address from a server that did not answer.
#pragma once

#include <string>

#include "port_name.h"

namespace kelvor::cli {

// `name` is `path` parsed, of kind Socket or Rfc2217.
std::string ExplainRemoteOpenFailure(const std::string& path, const PortName& name);

}  // namespace kelvor::cli
