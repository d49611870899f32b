// The virtual device: the MCU's side of the update protocol, in memory.
//
// Bytes received from the line go in through Receive(); the replies come out
// through TakeDue() once their time has come (an erase, a late-reply fault or
// the switch into update mode take time). No I/O and no thread of its own:
// the pty host (pty_device.h) drives it, and tests can drive it directly with
// time points of their choosing. Every member is safe to call from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "frame_codec.h"
#include "protocol.h"
#include "settings.h"

namespace kelvor::sim {

using SimClock = std::chrono::steady_clock;

// How the device answers one of the two identification requests.
enum class Answer {
  Ok,      // with the expected family or board code
  Silent,  // not at all
  Wrong,   // with another family or board code
};

struct DeviceOptions {
  uint8_t mode = MODE_APPLICATION;
  // From the BOOT_ENTER acknowledgement to update mode. The library asks again
  // after 5000 ms, so a longer delay makes it give up.
  std::chrono::milliseconds enter_delay{200};
  // Until the BOOT_ERASE reply; the library waits 20000 ms for it.
  std::chrono::milliseconds erase_time{0};
  // Bytes of flash from FLASH_BASE; at least the boot area and one block.
  uint32_t flash_size = 1024 * 1024;
  Answer id = Answer::Ok;
  Answer device_info = Answer::Ok;
  // A real line, 10 bits a byte (8N1): replies leave at this rate, and a
  // request counts as received when its last byte would have arrived. 0: unpaced.
  uint32_t baud = 0;
  // A USB-serial adapter's latency timer, added to every reply.
  std::chrono::milliseconds latency{0};
  // Flash programming time of one BOOT_WRITE, before its reply.
  std::chrono::milliseconds write_time{0};
  // Receives one line per request received and per reply sent, if set.
  // Called without the device's lock held.
  std::function<void(const std::string& line)> trace;
};

enum class FaultKind {
  NoReply,      // the reply is lost
  Delay,        // the reply comes arg ms late (default 2500, past the 2000 ms wait)
  Status,       // boot command: status byte arg (default 0); info command: data byte 0 is arg
  WrongLength,  // the reply's data is cut or zero-padded to arg bytes (default: one byte more)
  BadCrc,       // the reply's CRC byte is wrong
  Garbage,      // arg bytes (default 8) of line noise, stray FRAME_END among them, before the reply
  BadEscape,    // the reply's frame carries an escape byte followed by an invalid code
  Duplicate,    // the reply goes out twice, back to back
  Endless,      // instead of the reply: FRAME_START, then bytes without end until Reset()
};

inline constexpr int32_t kAlways = -1;

// A scripted fault alters only what goes out on the line: the device still acts
// on the request as usual.
struct Fault {
  FaultKind kind = FaultKind::NoReply;
  std::optional<uint32_t> arg;
  int32_t count = kAlways;  // number of replies it alters; kAlways: every one
};

// One decoded request, as received (the CRC not included).
struct Request {
  uint8_t target = 0;
  uint8_t group = 0;
  uint8_t command = 0;
  std::vector<uint8_t> data;
  SimClock::time_point at;
};

class VirtualDevice {
 public:
  // Reads the unlock word and finish seal from the environment (settings.h);
  // throws std::invalid_argument for a malformed setting or flash size.
  explicit VirtualDevice(DeviceOptions options = {});

  // Line traffic.
  void Receive(const uint8_t* bytes, size_t count, SimClock::time_point now = SimClock::now());
  // Removes and returns the reply bytes due at `now`, in order. On a paced
  // line, only the bytes whose last bit has gone out by `now`.
  std::vector<uint8_t> TakeDue(SimClock::time_point now = SimClock::now());
  // When something next falls due (a reply, a paced request's arrival, or a
  // run of paced reply bytes); none when nothing is pending. On a paced line
  // bytes come due in short runs, so that a host need not wake per byte.
  std::optional<SimClock::time_point> NextDue() const;

  // Scripted behaviour. A fault replaces one of the same kind for that command
  // (a count of 0 just removes it); faults of different kinds for one command
  // all apply to the same reply, each using up one of its count.
  void SetFault(uint8_t group, uint8_t command, Fault fault);
  void ClearFaults();
  void ClearFaults(uint8_t group, uint8_t command);
  void SetIdAnswer(Answer answer);
  void SetDeviceInfoAnswer(Answer answer);
  // A restart, as by a watchdog or power: back in application mode and locked;
  // a partly received request, replies not yet sent and endless bytes are lost.
  // Scripted faults stay.
  void Reset();
  // Puts raw bytes on the line at once, ahead of replies not yet due.
  void Inject(const std::vector<uint8_t>& bytes, SimClock::time_point now = SimClock::now());
  // Endless bytes (FaultKind::Endless): whether they flow, the next up to `max`
  // of them, and how many have gone out since the last Reset().
  bool endless() const;
  size_t TakeEndless(uint8_t* out, size_t max);
  uint64_t endless_sent() const;

  // State.
  uint8_t mode(SimClock::time_point now = SimClock::now());
  bool unlocked() const;
  uint8_t status_byte() const;  // what INFO_GET_STATUS answers
  std::vector<Request> Requests() const;
  void ClearRequests();
  // True once at least `count` requests are in the log, false after `timeout`.
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout) const;
  // Frames that failed to decode (bad escape, short, bad CRC, overflow).
  uint64_t bad_frames() const;

  // Flash, addressed from FLASH_BASE. Ranges outside the flash throw std::out_of_range.
  uint32_t flash_size() const;
  std::vector<uint8_t> Flash() const;
  std::vector<uint8_t> ReadFlash(uint32_t address, uint32_t length) const;
  void LoadFlash(uint32_t address, const std::vector<uint8_t>& bytes);
  // Lower-case hex SHA-256 of a range; by default the application area.
  std::string FlashSha256() const;
  std::string FlashSha256(uint32_t address, uint32_t length) const;
  // Writes a range (by default the whole flash) to a file; false on an I/O error.
  bool DumpFlash(const std::string& path) const;
  bool DumpFlash(const std::string& path, uint32_t address, uint32_t length) const;

 private:
  struct Reply {
    uint8_t group = 0;
    uint8_t command = 0;
    std::vector<uint8_t> data;
    SimClock::duration delay{};
  };

  // A paced line's reply bytes, each with the time its last bit has gone out.
  struct LineByte {
    SimClock::time_point done;
    uint8_t byte = 0;
    bool last = false;  // the last byte of its reply
  };

  void AdvanceLocked(SimClock::time_point now);
  // Acts on paced requests that have arrived and puts due replies on the line.
  void CatchUpLocked(SimClock::time_point now, std::vector<std::string>& trace);
  void AcceptLocked(const Request& request, std::vector<std::string>& trace);
  std::optional<Reply> HandleLocked(const DecodedFrame& frame, SimClock::time_point now);
  std::optional<Reply> HandleInfoLocked(const DecodedFrame& frame);
  std::optional<Reply> HandleBootLocked(const DecodedFrame& frame, SimClock::time_point now);
  void ScheduleLocked(Reply reply, SimClock::time_point now, std::vector<std::string>& trace);
  void CheckRangeLocked(uint32_t address, uint32_t length) const;
  void EmitTrace(const std::vector<std::string>& lines) const;
  std::string Stamp(SimClock::time_point now) const;

  const DeviceOptions options_;
  const SimClock::time_point start_;
  UnlockWord unlock_word_{};
  FinishSeal finish_seal_{};

  mutable std::mutex mutex_;
  mutable std::condition_variable request_logged_;
  FrameCollector collector_;
  uint8_t payload_[FRAME_BODY_MAX];

  uint8_t mode_;
  std::optional<SimClock::time_point> enter_at_;
  bool unlocked_ = false;
  uint8_t status_byte_ = 0;
  Answer id_answer_;
  Answer device_info_answer_;
  std::vector<uint8_t> flash_;

  std::map<uint16_t, std::vector<Fault>> faults_;  // key: group << 8 | command
  std::multimap<SimClock::time_point, std::vector<uint8_t>> pending_;
  SimClock::duration byte_time_{};  // zero: unpaced
  SimClock::time_point rx_free_{};  // when the receive line has delivered all it was given
  SimClock::time_point tx_free_{};  // when the transmit line has sent all it was given
  std::deque<Request> arriving_;    // paced requests whose last byte is still on its way
  std::deque<LineByte> line_;
  std::vector<Request> requests_;
  uint64_t bad_frames_ = 0;
  bool endless_ = false;
  uint64_t endless_sent_ = 0;
};

}  // namespace kelvor::sim
