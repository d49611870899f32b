// Operator-facing explanations of connection failures. The library reports a
// bare code; these look at the port path themselves to say what to do.
#pragma once

#include <string>

#include "port_name.h"

namespace kelvor::cli {

// The device path the library will open: the variable when set and not empty,
// else the platform's default port.
std::string ActivePortPath();

// Why the port could not be opened or configured, and what to do about it.
std::string ExplainOpenFailure(const std::string& path);

// The checklist for a port that opened but where no device of the family answered.
std::string ExplainSilentDevice(const std::string& path, const std::string& family);

}  // namespace kelvor::cli
