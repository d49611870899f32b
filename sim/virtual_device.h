// The virtual device: the MCU's side of the update protocol, in memory.
//
// Bytes received from the line go in through Receive(); the replies come out
// through TakeDue() once their time has come (an erase, a late-reply fault or
// the switch into update mode take time). No I/O and no thread of its own:
// the pty host (pty_device.h) drives it, and tests can drive it directly with
// time points of their choosing. Every member is safe to call from any thread.
//
// It is the lock, the request log and the trace around four parts, each
// unlocked on its own: the line's timing (paced_line.h), the firmware's
// command handling (command_handler.h), scripted faults (fault_injector.h) and
// the flash (flash_model.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "command_handler.h"
#include "fault_injector.h"
#include "flash_model.h"
#include "frame_codec.h"
#include "paced_line.h"
#include "protocol.h"
#include "traffic.h"

namespace kelvor::sim {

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
  // False: in application mode a read gets the address alone, as a device
  // whose application withholds its flash answers.
  bool readable_in_application = true;
  // The serial number in the device information (text_d), at most 16 bytes.
  std::string serial = "SN-SIM-00000001";
  // Receives one line per request received and per reply sent, if set.
  // Called without the device's lock held.
  std::function<void(const std::string& line)> trace;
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
  [[nodiscard]] std::optional<SimClock::time_point> NextDue() const;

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
  // Power fails as the `count`-th request from now arrives (1: the next one):
  // that request and everything after it are neither acted on nor answered,
  // and replies not yet sent are lost, until PowerCycle(). 0 cancels.
  void DieAtRequest(uint64_t count);
  // Whether the power is off (DieAtRequest).
  bool dead() const;
  // Whether the device has left the line for good (FaultKind::Unplug): it
  // neither takes nor sends anything more, and its host closes the line.
  bool unplugged() const;
  // Power off and on: back in the boot loader (update mode, locked) while the
  // application is incomplete (erased and not yet finished), else in the mode
  // at start, locked. The flash and scripted faults stay; a pending death is
  // cancelled. Returns the mode it comes up in.
  uint8_t PowerCycle();
  // Back on a line after being unplugged (by its host or FaultKind::Unplug):
  // a power cycle that also takes the device back onto the line.
  uint8_t PlugIn();
  // Puts raw bytes on the line at once, ahead of replies not yet due.
  void Inject(const std::vector<uint8_t>& bytes, SimClock::time_point now = SimClock::now());
  // Endless bytes (FaultKind::Endless): whether they flow, the next up to `max`
  // of them, and how many have gone out since the last Reset().
  bool endless() const;
  [[nodiscard]] size_t TakeEndless(uint8_t* out, size_t max);
  uint64_t endless_sent() const;

  // State.
  uint8_t mode(SimClock::time_point now = SimClock::now());
  bool unlocked() const;
  uint8_t status_byte() const;  // what INFO_GET_STATUS answers
  std::vector<Request> Requests() const;
  void ClearRequests();
  // True once at least `count` requests are in the log, false after `timeout`.
  [[nodiscard]] bool WaitForRequests(size_t count, std::chrono::milliseconds timeout) const;
  // Frames that failed to decode (bad escape, short, bad CRC, overflow).
  uint64_t bad_frames() const;

  // Flash, addressed from FLASH_BASE. Ranges outside the flash throw std::out_of_range.
  uint32_t flash_size() const;
  std::vector<uint8_t> Flash() const;
  [[nodiscard]] std::vector<uint8_t> ReadFlash(uint32_t address, uint32_t length) const;
  void LoadFlash(uint32_t address, const std::vector<uint8_t>& bytes);
  // Lower-case hex SHA-256 of a range; by default the application area.
  std::string FlashSha256() const;
  std::string FlashSha256(uint32_t address, uint32_t length) const;
  // Writes a range (by default the whole flash) to a file; false on an I/O error.
  [[nodiscard]] bool DumpFlash(const std::string& path) const;
  [[nodiscard]] bool DumpFlash(const std::string& path, uint32_t address, uint32_t length) const;

 private:
  using Trace = std::vector<std::string>;

  // Acts on requests that have arrived and starts due replies on the line.
  void CatchUpLocked(SimClock::time_point now, Trace& trace);
  void AcceptLocked(const Request& request, Trace& trace);
  PacedLine::SendHook TraceSends(Trace& trace) const;
  void EmitTrace(const Trace& lines) const;
  [[nodiscard]] std::string Stamp(SimClock::time_point now) const;

  const DeviceOptions options_;
  const SimClock::time_point start_;

  mutable std::mutex mutex_;
  mutable std::condition_variable request_logged_;
  FrameCollector collector_;
  uint8_t payload_[FRAME_BODY_MAX];
  FlashModel flash_;
  CommandHandler commands_;
  FaultInjector faults_;
  PacedLine line_;
  std::vector<Request> requests_;
  uint64_t bad_frames_ = 0;
  uint64_t requests_to_death_ = 0;  // 0: none scheduled
  bool dead_ = false;
  bool unplugged_ = false;
};

}  // namespace kelvor::sim
