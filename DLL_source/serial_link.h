// Serial link: one session's port, its link lock, the identification probes
// and the receiver thread. The link knows frames, not commands: the receiver
// hands each decoded reply to the sink that the command layer registers when
// it starts the link, so nothing here calls a layer above.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame_codec.h"
#include "platform.h"
#include "wire_trace.h"

namespace kelvor {

// Receives one decoded reply addressed to this host (target TARGET_MCU), on
// the receiver thread. Must return without blocking and must not take the
// link lock: a sender holds it while it waits for this very reply. `data` is
// valid only during the call.
using ReplySink = void (*)(void* context, uint8_t group, uint8_t command, const uint8_t* data, uint32_t length);

// MCU_WaitReply results.
inline constexpr int32_t WAIT_SIGNALLED = 1;
inline constexpr int32_t WAIT_PORT_CLOSED = -1;  // returned at once, no wait
inline constexpr int32_t WAIT_TIMED_OUT = -4;

// Identification probe results.
inline constexpr int32_t PROBE_ANSWERED = 1;       // answered as expected
inline constexpr int32_t PROBE_NO_ANSWER = 0;      // no fitting answer within the window
inline constexpr int32_t PROBE_PORT_CLOSED = -1;
inline constexpr int32_t PROBE_WRITE_FAILED = -2;  // the request could not be written

// What a link is told at connect.
struct LinkSettings {
  // A device path, a COM name, auto/auto:GLOB, socket:// or rfc2217://.
  // Empty: the system's COM6 ("COM6", then "\\.\COM6"; a fixed path on POSIX).
  std::string port;
  std::string trace;       // the wire trace's file, "-" standard error, empty none
  uint64_t trace_max = 0;  // its bound; 0 the default
};

class SerialLink {
 public:
  SerialLink() = default;
  // Stops the receiver and closes the port.
  ~SerialLink();
  SerialLink(const SerialLink&) = delete;
  SerialLink& operator=(const SerialLink&) = delete;

  // Replies go to `sink` from the next one on; with none registered they are dropped.
  void SetReplySink(ReplySink sink, void* context);

  // Ends a connection that exists, opens the port, identifies the device and
  // starts the receiver thread: MCU_CONNECT_* of the public header.
  [[nodiscard]] int32_t Connect(const LinkSettings& settings);
  // Stops the receiver thread and closes the port. Safe in any state.
  void Disconnect();

  // The open port, or null. Changes only inside Connect and Disconnect, while
  // no receiver thread runs.
  platform::SerialPort* Port() const { return port_.load(); }
  // Serialises whole exchanges (request, wait, reply) and the probes.
  std::mutex& Lock() { return link_lock_; }
  bool Running() const { return run_flag_.load(); }
  WireTrace& Trace() { return trace_; }

  // Waits for a reply event with a time-out: WAIT_*.
  [[nodiscard]] int32_t WaitReply(platform::ManualResetEvent& event, uint32_t milliseconds) const;
  // Bytes the receiver has read since the link was created. Only its changes
  // mean anything: a count that moves shows a line that is not quiet.
  [[nodiscard]] uint64_t BytesReceived() const { return bytes_received_.load(std::memory_order_relaxed); }
  // Waits until the receiver has read nothing for `quiet_ms`, but no longer
  // than `max_ms` in all: true when the line went quiet. Replies that land
  // meanwhile reach the sink as usual. Returns at once while no port is open.
  bool WaitLineQuiet(uint32_t quiet_ms, uint32_t max_ms);
  // Waits until the receiver has handed on every frame whose bytes reached the
  // port so far (at most `max_ms`): true when it did. A sender calls it before
  // it opens a reply slot, so that what arrived before its request, a reply
  // sent twice say, meets no waiting exchange.
  bool WaitReceiverIdle(uint32_t max_ms);

  // One frame from the port: RX_* of frame_codec.h. `data` holds at least
  // FRAME_DATA_MAX bytes. Runs on the receiver thread.
  [[nodiscard]] int32_t ReceiveFrame(uint8_t& target, uint8_t& group, uint8_t& command, uint8_t* data,
                                     int32_t& data_length);
  // One pass of the receiver thread.
  void ReceiveStep();

  [[nodiscard]] int32_t ProbeGetId();
  [[nodiscard]] int32_t ProbeGetDeviceInfo();

  // The name the connected port was opened under: a device path (the one
  // `auto` found), a COM name, or a socket:// or rfc2217:// name. Empty while
  // not connected.
  [[nodiscard]] std::string PortName();
  // The identification text a device of another family sent to the last
  // connection's probe, as sent up to its NUL; empty when none did.
  [[nodiscard]] std::string ForeignId();

 private:
  // One identification probe under the link lock: INFO_GET_ID, or the device information.
  int32_t RunProbe(bool identification);
  void StopAndJoinReceiver();
  void ClosePort();
  void ReceiverThread();

  WireTrace trace_;
  std::unique_ptr<platform::SerialPort> owned_port_;
  std::atomic<platform::SerialPort*> port_{nullptr};
  std::mutex link_lock_;
  std::unique_ptr<std::thread> receiver_thread_;
  std::atomic<bool> run_flag_{false};
  // A stop can come before the new thread has set run_flag_; the thread sets
  // it only under this guard and only while no stop was asked for.
  std::mutex start_guard_;
  bool stop_requested_ = false;
  // The name the open port was opened under and a foreign device's id text;
  // guarded, since the extension exports may read them from any thread.
  std::mutex name_guard_;
  std::string port_name_;
  std::string foreign_id_;
  std::atomic<ReplySink> sink_{nullptr};
  std::atomic<void*> sink_context_{nullptr};
  std::atomic<uint64_t> bytes_received_{0};
  // Set while the receiver has input to take or a frame under way; cleared
  // only when it finds the port empty, after the frames before were handed on.
  std::atomic<bool> receiver_busy_{false};
};

// The ports that `port_name` stands for (`auto`, `auto:GLOB`, or one port
// name) on which a device of the family answers either probe, in name order.
// Every candidate is opened and probed at once, each on its own thread, so
// this lasts one identification. Touches no link.
[[nodiscard]] std::vector<std::string> MCU_FindDevices(const std::string& port_name);

// The process's default link, behind the fourteen exports; never destroyed
// (its receiver is stopped at exit).
SerialLink& DefaultLink();

}  // namespace kelvor
