/*
 * Keeps scripted faults for each command and turns each firmware reply into the sends that leave
 * on the line. Set and Clear edit a map keyed by group and command. Shape is called once per
 * reply: it counts down each fault's after and count, applies the faults that act, frames the
 * payload with MCU_EncodeFrame, and then corrupts, pads or repeats the bytes. Acts only looks at a
 * fault without using it up, so Shape still does the counting for that reply. Endless and Restart
 * faults set flags, which TakeEndless, TakeRestart and StopEndless read and clear later.
 */
#include "fault_injector.h"

#include <algorithm>
#include <chrono>

#include "frame_codec.h"
#include "protocol.h"
#include "wire_format.h"

namespace kelvor::sim {
namespace {

// Defaults for a Delay or Garbage fault scripted without an arg; Shape reads them through
// value_or.
constexpr uint32_t kDefaultLateMs = 2500;
constexpr uint32_t kDefaultGarbageBytes = 8;
constexpr uint64_t kEndlessRestart = 5000;  // longer than any frame body the library collects
// Line noise as a receiver meets it between frames: stray delimiters and escapes,
// but never FRAME_START, which would open a frame.
constexpr uint8_t kGarbage[] = {FRAME_END, 0x00, 0x55, FRAME_END, 0xAA, FRAME_ESCAPE, FRAME_RESERVED_LAST, 0xFF};

// Pairs a --fault kind name with its kind; both lookups below scan kKinds from the front, so the
// first match wins.
struct KindName {
  std::string_view text;
  FaultKind kind;
};
constexpr KindName kKinds[] = {{"no-reply", FaultKind::NoReply},
                               {"delay", FaultKind::Delay},
                               {"late", FaultKind::Delay},  // another name; the first one is the kind's own
                               {"status", FaultKind::Status},
                               {"wrong-length", FaultKind::WrongLength},
                               {"bad-crc", FaultKind::BadCrc},
                               {"garbage", FaultKind::Garbage},
                               {"bad-escape", FaultKind::BadEscape},
                               {"duplicate", FaultKind::Duplicate},
                               {"endless", FaultKind::Endless},
                               {"unplug", FaultKind::Unplug},
                               {"restart", FaultKind::Restart},
                               {"previous", FaultKind::Previous},
                               {"unstored", FaultKind::Unstored},
                               {"wrong-address", FaultKind::WrongAddress}};

// Puts the group in the high byte and the command in the low byte, so group 2, command 5 gives
// 0x0205 and each command gets its own slot.
constexpr uint16_t Key(uint8_t group, uint8_t command) { return static_cast<uint16_t>(group << 8 | command); }

// Writes one byte as a frame body carries it: a reserved value becomes FRAME_ESCAPE followed by
// its distance above FRAME_ESCAPE, and any other byte goes as is; here it re-encodes only the
// replaced CRC.
void AppendEscaped(std::vector<uint8_t>& out, uint8_t b) {
  if (IsReserved(b)) {
    out.push_back(FRAME_ESCAPE);
    out.push_back(static_cast<uint8_t>(b - FRAME_ESCAPE));
  } else {
    out.push_back(b);
  }
}

}  // namespace

std::string_view FaultKindName(FaultKind kind) {
  for (const auto& k : kKinds) {
    if (k.kind == kind) return k.text;
  }
  // Reached only for a value outside the enum, since every FaultKind appears in kKinds.
  return "?";
}

std::optional<FaultKind> FaultKindNamed(std::string_view name) {
  for (const auto& k : kKinds) {
    if (k.text == name) return k.kind;
  }
  return std::nullopt;
}

void FaultInjector::Set(uint8_t group, uint8_t command, Fault fault) {
  // operator[] makes an empty list when the command had none; Shape removes such a list the next
  // time it finds it.
  auto& list = faults_[Key(group, command)];
  // Removing first keeps at most one fault per kind per command; a new fault goes to the back, so
  // it is applied after the kinds already there.
  std::erase_if(list, [&](const Fault& f) { return f.kind == fault.kind; });
  if (fault.count != 0) list.push_back(fault);
}

void FaultInjector::Clear() { faults_.clear(); }

void FaultInjector::Clear(uint8_t group, uint8_t command) { faults_.erase(Key(group, command)); }

bool FaultInjector::Acts(uint8_t group, uint8_t command, FaultKind kind) const {
  const auto found = faults_.find(Key(group, command));
  if (found == faults_.end()) return false;
  // Only a fault whose after has run out acts on the next reply; this leaves after and count
  // alone, and Shape decrements them when that reply is shaped.
  return std::ranges::any_of(found->second, [&](const Fault& f) { return f.kind == kind && f.after == 0; });
}

std::vector<Outgoing> FaultInjector::Shape(Reply reply, const std::function<void(const Fault&)>& applied) {
  const uint16_t key = Key(reply.group, reply.command);
  // Kept whatever goes out, as the reply a later Previous fault sends.
  std::vector<uint8_t> made = reply.data;

  // The faults that act on this reply, in the order they were scripted.
  std::vector<Fault> acting;
  if (auto found = faults_.find(key); found != faults_.end()) {
    auto& list = found->second;
    for (auto& fault : list) {
      // A waiting fault spends one of its after on this reply and does not act, so after 3 acts on
      // the command's fourth reply.
      if (fault.after > 0) {
        --fault.after;
        continue;
      }
      // applied and acting get the fault before its count drops, so a fault with count 1 is
      // reported with 1.
      applied(fault);
      acting.push_back(fault);
      // kAlways (-1) is never decremented, so such a fault never reaches 0 and stays.
      if (fault.count > 0) --fault.count;
    }
    // Spent faults go, and the command's entry goes with its last fault.
    std::erase_if(list, [](const Fault& f) { return f.count == 0; });
    if (list.empty()) faults_.erase(found);
  }

  // The stale reply first, so that the other faults alter it rather than be undone by it.
  if (std::ranges::any_of(acting, [](const Fault& f) { return f.kind == FaultKind::Previous; })) {
    // With no kept reply (the command's first request), the data stays the firmware's own.
    if (const auto kept = previous_.find(key); kept != previous_.end()) reply.data = kept->second;
  }
  // Stores the data as the firmware made it, before any fault, so a later Previous sends unaltered
  // data even if this reply was altered or dropped.
  previous_[key] = std::move(made);

  bool drop = false;
  bool bad_crc = false;
  bool bad_escape = false;
  bool duplicate = false;
  std::optional<SimClock::duration> duplicate_after;
  uint32_t garbage = 0;
  // Delays add up: the firmware's own delay plus the ms of the Delay fault.
  SimClock::duration delay = reply.delay;
  for (const auto& fault : acting) {
    switch (fault.kind) {
      case FaultKind::NoReply:
        drop = true;
        break;
      case FaultKind::Delay:
        delay += std::chrono::milliseconds(fault.arg.value_or(kDefaultLateMs));
        break;
      case FaultKind::Status: {
        const auto value = static_cast<uint8_t>(fault.arg.value_or(0));
        if (reply.data.empty()) {
          reply.data.push_back(value);
        } else {
          reply.data[0] = value;
        }
        break;
      }
      case FaultKind::WrongLength:
        if (fault.arg) {
          // Cuts or zero-pads to arg, capped at twice FRAME_BODY_MAX; with 6 data bytes, arg 4
          // keeps the first 4, and no arg makes 7.
          reply.data.resize(std::min(*fault.arg, FRAME_BODY_MAX * 2), 0);
        } else {
          reply.data.push_back(0);
        }
        break;
      case FaultKind::BadCrc:
        bad_crc = true;
        break;
      case FaultKind::Garbage:
        garbage = fault.arg.value_or(kDefaultGarbageBytes);
        break;
      case FaultKind::BadEscape:
        bad_escape = true;
        break;
      case FaultKind::Duplicate:
        duplicate = true;
        // Without arg, duplicate_after stays empty and the copy goes in the same send.
        if (fault.arg) duplicate_after = std::chrono::milliseconds(*fault.arg);
        break;
      case FaultKind::Endless:
        // Endless and Unplug both drop the reply; their flags outlast this call so the owner can
        // read them.
        endless_ = true;
        drop = true;
        break;
      case FaultKind::Unplug:
        unplugged_ = true;
        drop = true;
        break;
      case FaultKind::Restart:
        // Restart drops nothing: the reply still goes, and TakeRestart reports it afterwards.
        restart_ = true;
        break;
      case FaultKind::Previous:  // done above
      case FaultKind::Unstored:  // done by the firmware (Acts)
      case FaultKind::WrongAddress:
        break;
    }
  }
  // A dropped reply leaves no send, but the counts and previous_ have already been updated.
  if (drop) return {};

  // The payload is target, group, command, then data, plus one spare byte at payload[n], which the
  // bad-CRC step reads back as the frame's CRC.
  const auto n = static_cast<uint32_t>(3 + reply.data.size());
  std::vector<uint8_t> payload(n + 1);
  payload[0] = TARGET_MCU;
  payload[1] = reply.group;
  payload[2] = reply.command;
  std::copy(reply.data.begin(), reply.data.end(), payload.begin() + 3);
  // Sized for the largest encoding of n bytes, then shrunk to the length the encoder returns.
  std::vector<uint8_t> frame(EncodedFrameMax(n));
  frame.resize(MCU_EncodeFrame(payload.data(), n, frame.data()));
  if (bad_crc) {
    // Replace the encoded CRC (one or two bytes before FRAME_END) with a wrong one.
    const uint8_t crc = payload[n];
    // Drops FRAME_END and the CRC's encoding, which is two bytes when the CRC needed escaping and
    // one otherwise; flipping the low bit always gives a different CRC.
    frame.resize(frame.size() - 1 - (IsReserved(crc) ? 2 : 1));
    AppendEscaped(frame, static_cast<uint8_t>(crc ^ 0x01));
    frame.push_back(FRAME_END);
  }
  // Escape codes run from 0x00 to 0x03 only.
  if (bad_escape) frame.insert(frame.begin() + 1, {FRAME_ESCAPE, 0x07});

  Outgoing out{.bytes = {}, .delay = delay};
  // Room for the noise and two copies of the frame, enough for a back-to-back duplicate.
  out.bytes.reserve(garbage + 2 * frame.size());
  // The noise cycles through kGarbage: 10 bytes send all 8 of its bytes, then its first 2 again.
  for (uint32_t i = 0; i < garbage; ++i) out.bytes.push_back(kGarbage[i % sizeof kGarbage]);
  out.bytes.insert(out.bytes.end(), frame.begin(), frame.end());
  if (duplicate && !duplicate_after) out.bytes.insert(out.bytes.end(), frame.begin(), frame.end());
  std::vector<Outgoing> sends;
  sends.push_back(std::move(out));
  // The delayed copy is the frame alone, without the noise, and leaves duplicate_after later than
  // the reply.
  if (duplicate_after) sends.push_back({.bytes = std::move(frame), .delay = delay + *duplicate_after});
  return sends;
}

// Fills all max bytes while endless_ is set; the position carries on across calls, so the pattern
// does not restart between reads.
size_t FaultInjector::TakeEndless(uint8_t* out, size_t max) {
  if (!endless_) return 0;
  for (size_t i = 0; i < max; ++i) {
    // FRAME_START now and then, so that the receiver overflows again and again;
    // otherwise any value but the four reserved ones, and never FRAME_END.
    const uint64_t at = endless_sent_ + i;
    const auto value = static_cast<uint8_t>(at * 7 + 1);
    // Position 0 and every kEndlessRestart-th byte after it is FRAME_START; a generated value that
    // is reserved is replaced by 0x55.
    out[i] = at % kEndlessRestart == 0 ? FRAME_START : IsReserved(value) ? 0x55 : value;
  }
  endless_sent_ += max;
  return max;
}

bool FaultInjector::TakeRestart() {
  // Read-and-clear, so one acting Restart fault is reported once.
  const bool restart = restart_;
  restart_ = false;
  return restart;
}

void FaultInjector::StopEndless() {
  endless_ = false;
  // Resetting the count makes the next Endless flow start with FRAME_START again.
  endless_sent_ = 0;
}

}  // namespace kelvor::sim
