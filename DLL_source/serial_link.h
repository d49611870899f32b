// Serial link: the one port of the process, the link lock, the identification
// probes and the receiver thread. The link knows frames, not commands: the
// receiver hands each decoded reply to the sink that the command layer
// registers, so nothing here calls a layer above.
#pragma once

#include <cstdint>
#include <string>
#include <vector>
#include <mutex>

#include "platform.h"

namespace kelvor {

// Receives one decoded reply addressed to this host (target TARGET_MCU), on
// the receiver thread. Must return without blocking and must not take the
// link lock: a sender holds it while it waits for this very reply. `data` is
// valid only during the call.
using ReplySink = void (*)(uint8_t group, uint8_t command, const uint8_t* data, uint32_t length);

// Replies go to `sink` from the next one on; with none registered they are dropped.
void MCU_SetReplySink(ReplySink sink);

// Ends a connection that exists, opens the port, identifies the device and
// starts the receiver thread: MCU_CONNECT_* of the public header.
[[nodiscard]] int32_t MCU_LinkConnect();
// Stops the receiver thread and closes the port. Safe in any state.
void MCU_LinkDisconnect();

// The open port, or null. Changes only inside MCU_LinkConnect and
// MCU_LinkDisconnect, while no receiver thread runs.
platform::SerialPort* LinkPort();
// Serialises whole exchanges (request, wait, reply) and the probes.
std::mutex& LinkLock();
bool LinkRunFlag();

// MCU_WaitReply results.
inline constexpr int32_t WAIT_SIGNALLED = 1;
inline constexpr int32_t WAIT_PORT_CLOSED = -1;  // returned at once, no wait
inline constexpr int32_t WAIT_TIMED_OUT = -4;

// Waits for a reply event with a time-out.
[[nodiscard]] int32_t MCU_WaitReply(platform::ManualResetEvent& event, uint32_t milliseconds);

// Bytes the receiver has read from any port since the library was loaded. Only
// its changes mean anything: a count that moves shows a line that is not quiet.
[[nodiscard]] uint64_t LinkBytesReceived();
// Waits until the receiver has read nothing for `quiet_ms`, but no longer than
// `max_ms` in all: true when the line went quiet. Replies that land meanwhile
// reach the sink as usual. Returns at once while no port is open.
bool MCU_WaitLineQuiet(uint32_t quiet_ms, uint32_t max_ms);
// Waits until the receiver has handed on every frame whose bytes reached the
// port so far (at most `max_ms`): true when it did. A sender calls it before
// it opens a reply slot, so that what arrived before its request, a reply
// sent twice say, meets no waiting exchange.
bool MCU_WaitReceiverIdle(uint32_t max_ms);

// One frame from the port: RX_* of frame_codec.h. `data` holds at least
// FRAME_DATA_MAX bytes. Runs on the receiver thread.
[[nodiscard]] int32_t MCU_ReceiveFrame(uint8_t& target, uint8_t& group, uint8_t& command,
                                       uint8_t* data, int32_t& data_length);
// One pass of the receiver thread.
void MCU_ReceiveStep();

// Identification probe results.
inline constexpr int32_t PROBE_ANSWERED = 1;       // answered as expected
inline constexpr int32_t PROBE_NO_ANSWER = 0;      // no fitting answer within the window
inline constexpr int32_t PROBE_PORT_CLOSED = -1;
inline constexpr int32_t PROBE_WRITE_FAILED = -2;  // the request could not be written

[[nodiscard]] int32_t MCU_ProbeGetId();
[[nodiscard]] int32_t MCU_ProbeGetDeviceInfo();

// The ports that `port_name` stands for (`auto`, `auto:GLOB`, or one port
// name) on which a device of the family answers either probe, in name order.
// Every candidate is opened and probed at once, each on its own thread, so
// this lasts one identification. Touches no link state: call it while not
// connected.
[[nodiscard]] std::vector<std::string> MCU_FindDevices(const std::string& port_name);

// The name the connected port was opened under: a device path (the one
// `auto` found), a COM name, or a socket:// or rfc2217:// name. Empty while
// not connected.
[[nodiscard]] std::string MCU_LinkPortName();

// The identification text a device of another family sent to the last
// connection's probe, as sent up to its NUL; empty when none did.
[[nodiscard]] std::string MCU_LinkForeignId();

}  // namespace kelvor
