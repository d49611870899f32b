// Scripted faults: what the device does wrong on the line. A fault alters only
// what goes out: the firmware still acts on the request as usual, but for
// Unstored and WrongAddress, which its owner asks about (Acts) before the
// request is handled. Turns each reply into the bytes that leave, with any
// faults for its command applied.
//
// Not locked: its owner (VirtualDevice) serialises every call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "traffic.h"

namespace kelvor::sim {

enum class FaultKind {
  NoReply,      // the reply is lost
  Delay,        // the reply comes arg ms late (default 2500, past the 2000 ms wait); the device
                //   answers later requests meanwhile, and the late reply leaves at its time
  Status,       // boot command: status byte arg (default 0); info command: data byte 0 is arg
  WrongLength,  // the reply's data is cut or zero-padded to arg bytes (default: one byte more)
  BadCrc,       // the reply's CRC byte is wrong
  Garbage,      // arg bytes (default 8) of line noise, stray FRAME_END among them, before the reply
  BadEscape,    // the reply's frame carries an escape byte followed by an invalid code
  Duplicate,    // the reply goes out twice: back to back, or with arg, the copy arg ms after the
                //   reply as a send of its own (replies to later requests may leave between)
  Endless,      // instead of the reply: FRAME_START, then bytes without end until Reset()
  Unplug,       // instead of the reply: the device leaves the line for good, as an adapter pulled out
  Restart,      // the reply goes out, then the device restarts as at power-on (VirtualDevice::PowerCycle)
  Previous,     // the reply the firmware made for the command's previous request goes out instead
                //   (for its first request: its own); this one is kept for the next
  Unstored,     // BOOT_WRITE: checked and acknowledged as usual, but its bytes are not stored
  WrongAddress, // INFO_READ_FLASH: answers for the next block (address + BLOCK_SIZE) instead
};

// The kind's name in the program's --fault syntax ("no-reply", "bad-crc", ...),
// and back; none for an unknown name.
[[nodiscard]] std::string_view FaultKindName(FaultKind kind);
[[nodiscard]] std::optional<FaultKind> FaultKindNamed(std::string_view name);

inline constexpr int32_t kAlways = -1;

struct Fault {
  FaultKind kind = FaultKind::NoReply;
  std::optional<uint32_t> arg;
  int32_t count = kAlways;  // number of replies it alters; kAlways: every one
  uint32_t after = 0;       // replies of its command that leave untouched first
};

// A send on the line: its bytes, and how long after the request they leave.
struct Outgoing {
  std::vector<uint8_t> bytes;
  SimClock::duration delay{};
};

class FaultInjector {
 public:
  // A fault replaces one of the same kind for that command (a count of 0 just
  // removes it); faults of different kinds for one command all apply to the
  // same reply, each using up one of its count.
  void Set(uint8_t group, uint8_t command, Fault fault);
  void Clear();
  void Clear(uint8_t group, uint8_t command);

  // Whether a fault of `kind` is scripted for the command and acts on its next
  // reply. For the faults that bend the firmware's action rather than the
  // reply; Shape still counts them.
  [[nodiscard]] bool Acts(uint8_t group, uint8_t command, FaultKind kind) const;

  // The sends that carry the reply, altered by the faults scripted for its
  // command: none when a fault swallows it, two for a duplicate that leaves
  // later. `applied` hears of each fault that acts.
  [[nodiscard]] std::vector<Outgoing> Shape(Reply reply, const std::function<void(const Fault&)>& applied);

  // Endless bytes: whether they flow, the next up to `max` of them, and how
  // many have gone out since they were last stopped.
  [[nodiscard]] bool endless() const { return endless_; }
  [[nodiscard]] size_t TakeEndless(uint8_t* out, size_t max);
  [[nodiscard]] uint64_t endless_sent() const { return endless_sent_; }
  void StopEndless();

  // Whether an Unplug fault has acted; it stays so.
  [[nodiscard]] bool unplugged() const { return unplugged_; }
  // Whether a Restart fault acted on the reply just shaped; asking clears it.
  [[nodiscard]] bool TakeRestart();

 private:
  std::map<uint16_t, std::vector<Fault>> faults_;  // key: group << 8 | command
  std::map<uint16_t, std::vector<uint8_t>> previous_;  // each command's last reply data, as the firmware made it
  bool endless_ = false;
  uint64_t endless_sent_ = 0;
  bool unplugged_ = false;
  bool restart_ = false;
};

}  // namespace kelvor::sim
