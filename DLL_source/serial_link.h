// Serial link: the one port of the process, the link lock, the identification
// probes and the receiver thread that hands decoded replies to the dispatchers.
#pragma once

#include <cstdint>
#include <mutex>

#include "platform.h"

namespace kelvor {

// The open port, or null. Changes only inside Connect and Disconnect, while no
// receiver thread runs.
platform::SerialPort* LinkPort();
// Serialises whole exchanges (request, wait, reply) and the probes.
std::mutex& LinkLock();
bool LinkRunFlag();

// Waits for a reply event: 1 signalled, -4 timed out, -1 port not open (no wait).
int32_t MCU_WaitReply(platform::ManualResetEvent& event, uint32_t milliseconds);

// One frame from the port (see frame_codec.h for the results). `data` holds at
// least FRAME_DATA_MAX bytes. Runs on the receiver thread.
int32_t MCU_ReceiveFrame(uint8_t& target, uint8_t& group, uint8_t& command, uint8_t* data,
                         int32_t& data_length);
// One pass of the receiver thread.
void MCU_ReceiveStep();

// Identification probes: 1 answered as expected, 0 no fitting answer within
// the window, -1 port not open, -2 the request could not be written.
int32_t MCU_ProbeGetId();
int32_t MCU_ProbeGetDeviceInfo();

}  // namespace kelvor
