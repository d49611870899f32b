// Operator-facing explanations of connection failures. The library reports a
// bare code; these look at the port path themselves to say what to do.
#pragma once

#include <string>

#include "Kelvor_MCU_Update_Ext.h"
#include "port_name.h"

namespace kelvor::cli {

// Why the port could not be opened or configured, and what to do about it.
std::string ExplainOpenFailure(const std::string& path);

// The checklist for a port that opened but where no device of the family
// answered; `foreign_id` is what a device of another family answered with,
// if one did. Names the programs that hold the port open beside this one.
std::string ExplainSilentDevice(const std::string& path, const std::string& family,
                                const std::string& foreign_id = {});

// `auto` or `auto:GLOB` found no device of the family: no port to probe at
// all, or the checklist.
std::string ExplainNoneFound(const std::string& auto_name);

// After MCU_Session_Connect found no device of the family on `path`: the
// checklist, or the other family's device that answered instead.
std::string ExplainNoDevice(MCU_Session* session, const std::string& path);

// A local device port that was open and has since disappeared (adapter
// unplugged); false for network ports, which name no file.
[[nodiscard]] bool PortGone(const std::string& path);

// "the port PATH disappeared (...)" for a failure on a port that is gone.
std::string PortGoneText(const std::string& path);

}  // namespace kelvor::cli
