// Text form of a scripted fault, as the program's --fault option takes it:
//
//   GROUP:COMMAND:KIND[:ARG][xCOUNT][@AFTER]
//
// GROUP    info | boot | a number (2, 0x03)
// COMMAND  info: mode, device-info, id, read-flash, status
//          boot: enter, unlock, erase, write, finish, reboot
//          or a number
// KIND     no-reply | delay (or late) | status | wrong-length | bad-crc | garbage |
//          bad-escape | duplicate | endless | unplug | restart | previous |
//          unstored (boot:write only) | wrong-address (info:read-flash only);
//          what each does: FaultKind
// ARG      decimal: delay in ms, status byte, data length, garbage byte count,
//          ms from a reply to its duplicate (none: back to back)
// COUNT    how many replies it alters (default: all)
// AFTER    how many replies of the command leave untouched before it acts (default 0)
//
// Examples: boot:write:status:0x1     (status 0, once)
//           info:id:no-reply         (never answer INFO_GET_ID)
//           boot:erase:delay:25000x2 (the next two erase replies 25 s late)
//           boot:write:status:0@20   (every write reply after the first 20 refused)
//           boot:write:unplug@3      (the device is pulled out at the fourth write)
//           boot:write:restartx1@3   (it restarts once, after acknowledging the fourth write)
//           info:read-flash:duplicate:3000x1 (the first read's reply again 3 s later)
//           boot:write:unstoredx1@3  (the fourth write acknowledged but not stored)
//           info:read-flash:wrong-length:4x1 (a short read: the address alone)
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "fault_injector.h"

namespace kelvor::sim {

struct FaultSpec {
  uint8_t group = 0;
  uint8_t command = 0;
  Fault fault;
};

// Empty on malformed text.
std::optional<FaultSpec> ParseFaultSpec(const std::string& text);

}  // namespace kelvor::sim
