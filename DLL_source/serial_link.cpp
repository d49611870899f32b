#include "serial_link.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <string>
#include <thread>
#include <vector>

#include "Kelvor_MCU_Update.h"  // MCU_CONNECT_* results
#include "frame_codec.h"
#include "platform/port_list.h"
#include "port_name.h"
#include "wire_trace.h"

namespace kelvor {
namespace {

constexpr int kPortNumber = 6;
constexpr uint32_t kProbeWindowMs = 1000;
constexpr uint32_t kStartupWaitMs = 5000;
// An idle receiver waits this long for input instead of polling every
// millisecond: it wakes as soon as a byte arrives, and a stop still takes
// effect well within one read time-out.
constexpr uint32_t kIdleInputWaitMs = 50;
// How often a quiet wait looks at the count: fine enough that a wait ends
// within a few milliseconds of its quiet span.
constexpr uint32_t kQuietPollMs = 5;
constexpr int kIdleSpins = 2000;

// With no port named: the system's COM6, first by its DOS name, then in the
// device namespace.
std::vector<std::string> DefaultPortNames() {
  char name[16];
  std::snprintf(name, sizeof name, "COM%d", kPortNumber);
  return {name, std::string("\\\\.\\") + name};
}

const char* ReceiverResultText(int32_t result) {
  switch (result) {
    case RX_BAD_ESCAPE_OR_SHORT: return "bad escape or too short";
    case RX_BAD_CRC: return "bad CRC";
    case RX_OVERFLOW: return "longer than the receive buffer";
    default: return "not a frame";
  }
}

void TraceDropped(WireTrace& trace, int32_t result, uint32_t bytes) {
  trace.Event("frame dropped: receiver result " + std::to_string(result) + " (" + ReceiverResultText(result) +
              "), " + std::to_string(bytes) + " bytes");
}

// `body` is the escaped body between FRAME_START and FRAME_END.
void TraceReceived(WireTrace& trace, const uint8_t* body, uint32_t length, const DecodedFrame& frame) {
  trace.FrameLine({.direction = TraceDirection::FromDevice,
                   .target = frame.target,
                   .group = frame.group,
                   .command = frame.command,
                   .data = frame.data,
                   .data_length = static_cast<uint32_t>(frame.data_length),
                   .wire = body,
                   .wire_length = length,
                   .body_only = true});
}

}  // namespace

SerialLink::~SerialLink() {
  StopAndJoinReceiver();
  ClosePort();
}

// The stop request and the flag change together under the start guard, so a
// receiver that starts meanwhile cannot set the flag again after it.
void SerialLink::StopAndJoinReceiver() {
  if (!receiver_thread_) return;
  {
    std::lock_guard<std::mutex> guard(start_guard_);
    stop_requested_ = true;
    run_flag_.store(false);
  }
  receiver_thread_->join();
  receiver_thread_.reset();
}

void SerialLink::ClosePort() {
  port_.store(nullptr);
  if (owned_port_ && trace_.On()) trace_.Event("port closed");
  owned_port_.reset();
  std::lock_guard<std::mutex> guard(name_guard_);
  port_name_.clear();
}

void SerialLink::ReceiverThread() {
  platform::RaiseCurrentThreadPriority();
  {
    std::lock_guard<std::mutex> guard(start_guard_);
    if (!stop_requested_) run_flag_.store(true);
  }
  while (run_flag_.load()) ReceiveStep();
}

namespace {

// What one identification probe asks and which bytes of the raw reply must match.
struct ProbeSpec {
  uint8_t command;
  uint32_t buffer_size;    // bytes stored after FRAME_START; a longer reply is given up
  uint32_t code_position;  // where `code` must stand in the raw (still escaped) reply
  const char* code;
  uint32_t code_length;
};

constexpr uint32_t kProbeReplyBufferMax = 128;
// An identification text is at most 16 characters.
constexpr size_t kForeignIdMax = 16;

// A probe's reply as the probe collected it (the escaped body).
void TraceProbeReply(WireTrace& trace, const uint8_t* body, uint32_t length) {
  uint8_t payload[FRAME_BODY_MAX];
  DecodedFrame frame;
  const int32_t result = MCU_DecodeBody(body, length, payload, frame);
  if (result == RX_FRAME) {
    TraceReceived(trace, body, length, frame);
  } else {
    TraceDropped(trace, result, length + 2);
  }
}

// One probe on `port`, which nothing else reads meanwhile. A well-formed reply
// with another family's code leaves its text in `foreign` when given. Traced
// into `trace` unless it is null.
int32_t ProbePort(platform::SerialPort* port, const ProbeSpec& spec, WireTrace* trace,
                  std::string* foreign = nullptr) {
  if (!port) return PROBE_PORT_CLOSED;
  platform::Clock& clock = platform::ActiveClock();

  uint8_t payload[PAYLOAD_HEADER_LENGTH + 1] = {TARGET_MCU, GROUP_INFO, spec.command};
  uint8_t frame[EncodedFrameMax(PAYLOAD_HEADER_LENGTH)];
  const uint32_t frame_length = MCU_EncodeFrame(payload, PAYLOAD_HEADER_LENGTH, frame);
  const bool tracing = trace && trace->On();
  const std::string name = tracing ? TraceCommandName(GROUP_INFO, spec.command) : std::string();
  if (tracing) {
    trace->Event("probe " + name + ": window " + std::to_string(kProbeWindowMs) + " ms");
    trace->FrameLine({.direction = TraceDirection::ToDevice, .target = TARGET_MCU, .group = GROUP_INFO,
                    .command = spec.command, .wire = frame, .wire_length = frame_length});
  }
  if (!port->Write(frame, frame_length)) {
    if (tracing) trace->Event("probe " + name + ": writing the request failed");
    return PROBE_WRITE_FAILED;
  }
  const uint32_t t0 = clock.NowMs();
  auto window_passed = [&] { return static_cast<uint32_t>(clock.NowMs() - t0) > kProbeWindowMs; };

  auto ProbeEnds = [&](int32_t result) {
    if (tracing) {
      trace->Event("probe " + name + (result == PROBE_ANSWERED ? ": answered" : ": no fitting answer within the window"));
    }
    return result;
  };

  uint8_t reply[kProbeReplyBufferMax];
  bool collecting = false;
  uint32_t stored = 0;
  for (;;) {
    uint8_t byte = 0;
    const platform::ReadStatus status = port->ReadByte(byte);
    if (status != platform::ReadStatus::Byte) {
      // A failed read pauses like an empty one, so a dead line cannot make this spin.
      clock.SleepMs(1);
      if (window_passed()) return ProbeEnds(PROBE_NO_ANSWER);
      continue;
    }
    // Longer than the reply buffer: give this reply up and hunt for another,
    // from this byte on.
    if (collecting && stored == spec.buffer_size) collecting = false;
    if (!collecting) {
      if (byte == FRAME_START) {
        collecting = true;
        stored = 0;
        std::memset(reply, 0, sizeof reply);
      } else if (window_passed()) {
        return ProbeEnds(PROBE_NO_ANSWER);
      }
      continue;
    }
    reply[stored++] = byte;
    if (byte == FRAME_END) {
      const bool header_ok =
          reply[0] == TARGET_MCU && reply[1] == GROUP_INFO && reply[2] == spec.command;
      const bool code_ok = std::memcmp(reply + spec.code_position, spec.code, spec.code_length) == 0;
      if (tracing) TraceProbeReply(*trace, reply, stored - 1);
      if (header_ok && !code_ok && foreign && stored > spec.code_position) {
        const char* text = reinterpret_cast<const char*>(reply + spec.code_position);
        *foreign = std::string(text, strnlen(text, std::min<size_t>(kForeignIdMax, stored - 1 - spec.code_position)));
      }
      return ProbeEnds(header_ok && code_ok ? PROBE_ANSWERED : PROBE_NO_ANSWER);
    }
    if (window_passed()) return ProbeEnds(PROBE_NO_ANSWER);
  }
}

// The id text comes first in its reply; the board code starts DeviceInfo.text_c.
constexpr ProbeSpec kIdProbe{.command = INFO_GET_ID,
                             .buffer_size = 32,
                             .code_position = PAYLOAD_HEADER_LENGTH,
                             .code = FAMILY_CODE,
                             .code_length = FAMILY_CODE_LENGTH};
constexpr ProbeSpec kDeviceInfoProbe{.command = INFO_GET_DEVICE_INFO,
                                     .buffer_size = kProbeReplyBufferMax,
                                     .code_position = PAYLOAD_HEADER_LENGTH + DEVICE_INFO_TEXT_C_OFFSET,
                                     .code = BOARD_CODE,
                                     .code_length = BOARD_CODE_LENGTH};

// Sets the line up as a connection does and runs both probes.
bool IdentifyOn(platform::SerialPort& port) {
  if (!port.ConfigureLine() || !port.ConfigureTimeouts()) return false;
  port.Purge();
  return ProbePort(&port, kIdProbe, nullptr) == PROBE_ANSWERED ||
         ProbePort(&port, kDeviceInfoProbe, nullptr) == PROBE_ANSWERED;
}

}  // namespace

int32_t SerialLink::RunProbe(bool identification) {
  const ProbeSpec& spec = identification ? kIdProbe : kDeviceInfoProbe;
  std::lock_guard<std::mutex> guard(link_lock_);
  // Only the identification says which device it is; the board code alone does not.
  std::string foreign;
  const int32_t result = ProbePort(Port(), spec, &trace_, spec.command == INFO_GET_ID ? &foreign : nullptr);
  if (!foreign.empty()) {
    std::lock_guard<std::mutex> name(name_guard_);
    foreign_id_ = foreign;
  }
  return result;
}

bool SerialLink::WaitLineQuiet(uint32_t quiet_ms, uint32_t max_ms) {
  if (!Port()) return true;
  platform::Clock& clock = platform::ActiveClock();
  const uint32_t start = clock.NowMs();
  uint32_t quiet_since = start;
  uint64_t seen = BytesReceived();
  for (;;) {
    const uint32_t now = clock.NowMs();
    if (now - quiet_since >= quiet_ms) return true;
    if (now - start >= max_ms) return false;
    clock.SleepMs(std::min(kQuietPollMs, quiet_ms - (now - quiet_since)));
    if (const uint64_t count = BytesReceived(); count != seen) {
      seen = count;
      quiet_since = clock.NowMs();
    }
  }
}

bool SerialLink::WaitReceiverIdle(uint32_t max_ms) {
  if (!Port() || !Running()) return true;
  // In step, the receiver is idle within microseconds of handing a reply on:
  // yield a while before sleeping, so that the clean case costs no millisecond
  // a request.
  for (int spin = 0; spin < kIdleSpins; ++spin) {
    if (!receiver_busy_.load()) return true;
    std::this_thread::yield();
  }
  platform::Clock& clock = platform::ActiveClock();
  const uint32_t start = clock.NowMs();
  while (receiver_busy_.load()) {
    if (clock.NowMs() - start >= max_ms || !Running()) return false;
    clock.SleepMs(1);
  }
  return true;
}

int32_t SerialLink::WaitReply(platform::ManualResetEvent& event, uint32_t milliseconds) const {
  if (!Port()) return WAIT_PORT_CLOSED;
  return event.WaitFor(platform::ActiveClock().RealSpan(milliseconds)) ? WAIT_SIGNALLED : WAIT_TIMED_OUT;
}

int32_t SerialLink::ReceiveFrame(uint8_t& target, uint8_t& group, uint8_t& command, uint8_t* data,
                                 int32_t& data_length) {
  platform::SerialPort* port = Port();
  if (!port) return RX_PORT_CLOSED;
  platform::Clock& clock = platform::ActiveClock();
  uint32_t waiting = 0;
  if (!port->WaitingInput(waiting)) {
    receiver_busy_.store(false);
    clock.SleepMs(1);
    return RX_NOTHING;
  }
  if (waiting == 0) {
    receiver_busy_.store(false);
    port->WaitForInput(kIdleInputWaitMs);
    return RX_NOTHING;
  }
  receiver_busy_.store(true);
  if (!Running()) return RX_NOTHING;

  FrameCollector collector;
  for (;;) {
    uint8_t byte = 0;
    const platform::ReadStatus status = port->ReadByte(byte);
    if (status != platform::ReadStatus::Byte) {
      // Failed reads pause too: a hung-up port fails at once, for ever.
      clock.SleepMs(1);
    } else {
      bytes_received_.fetch_add(1, std::memory_order_relaxed);
      const FrameCollector::Step step = collector.Push(byte);
      if (step == FrameCollector::Step::Overflow) {
        if (trace_.On()) TraceDropped(trace_, RX_OVERFLOW, FRAME_BODY_MAX + 2);
        return RX_OVERFLOW;
      }
      if (step == FrameCollector::Step::Complete) break;
    }
    if (!run_flag_.load()) return RX_NOTHING;
  }

  uint8_t payload[FRAME_BODY_MAX];
  DecodedFrame frame;
  const int32_t result = MCU_DecodeBody(collector.body(), collector.body_length(), payload, frame);
  if (trace_.On()) {
    if (result == RX_FRAME) {
      TraceReceived(trace_, collector.body(), collector.body_length(), frame);
    } else {
      TraceDropped(trace_, result, collector.body_length() + 2);
    }
  }
  if (result != RX_FRAME) return result;
  target = frame.target;
  group = frame.group;
  command = frame.command;
  if (frame.data_length > 0) std::memcpy(data, frame.data, static_cast<size_t>(frame.data_length));
  data_length = frame.data_length;
  return RX_FRAME;
}

void SerialLink::ReceiveStep() {
  if (!Port()) return;
  uint8_t target = 0, group = 0, command = 0;
  int32_t data_length = 0;
  uint8_t data[FRAME_BODY_MAX] = {};
  if (ReceiveFrame(target, group, command, data, data_length) != RX_FRAME) return;
  if (target != TARGET_MCU) return;
  if (const ReplySink sink = sink_.load()) {
    sink(sink_context_.load(), group, command, data, static_cast<uint32_t>(data_length));
  }
}

int32_t SerialLink::ProbeGetId() { return RunProbe(true); }

int32_t SerialLink::ProbeGetDeviceInfo() { return RunProbe(false); }

std::vector<std::string> MCU_FindDevices(const std::string& port_name) {
  const PortName name = ParsePortName(port_name);
  std::vector<std::string> candidates;
  if (name.kind == PortKind::Auto) {
    candidates = platform::AutoPortCandidates(name.glob);
  } else if (name.kind != PortKind::Invalid) {
    candidates.push_back(port_name);
  }
  // Every candidate at once, each on its own thread: the whole search lasts
  // as long as the slowest single identification.
  std::vector<char> answered(candidates.size(), 0);
  std::vector<std::thread> probes;
  for (size_t i = 0; i < candidates.size(); ++i) {
    try {
      probes.emplace_back([&candidates, &answered, i] {
        std::unique_ptr<platform::SerialPort> port = platform::OpenNamedPort(candidates[i]);
        answered[i] = port && IdentifyOn(*port);
      });
    } catch (const std::exception&) {
      break;  // out of threads: what was started still counts
    }
  }
  for (std::thread& probe : probes) probe.join();
  std::vector<std::string> found;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (answered[i]) found.push_back(candidates[i]);
  }
  return found;
}

std::string SerialLink::PortName() {
  std::lock_guard<std::mutex> guard(name_guard_);
  return port_name_;
}

std::string SerialLink::ForeignId() {
  std::lock_guard<std::mutex> guard(name_guard_);
  return foreign_id_;
}

void SerialLink::SetReplySink(ReplySink sink, void* context) {
  // The context first: a receiver that sees the new sink finds its context.
  sink_context_.store(context);
  sink_.store(sink);
}

int32_t SerialLink::Connect(const LinkSettings& settings) {
  StopAndJoinReceiver();
  ClosePort();
  trace_.Connect(settings.trace, settings.trace_max);
  {
    std::lock_guard<std::mutex> guard(name_guard_);
    foreign_id_.clear();
  }

  std::unique_ptr<platform::SerialPort> port;
  std::string opened;
  if (ParsePortName(settings.port).kind == PortKind::Auto) {
    // The first port in name order that answers as a device of the family.
    const std::vector<std::string> found = MCU_FindDevices(settings.port);
    if (found.empty()) return MCU_CONNECT_NO_DEVICE;
    opened = found.front();
    port = platform::OpenNamedPort(opened);
  } else {
    // Each form the name has here, in order ("COM7", then "\\.\COM7").
    const std::vector<std::string> names = settings.port.empty() ? DefaultPortNames()
                                                                 : platform::PortNameForms(settings.port);
    for (const std::string& name : names) {
      opened = platform::ResolvePortName(name.c_str());
      port = platform::OpenSerialPort(name.c_str());
      if (port) break;
    }
  }
  if (!port) {
    if (trace_.On()) trace_.Event("port " + opened + " could not be opened");
    return MCU_CONNECT_PORT_FAILED;
  }
  if (trace_.On()) trace_.Event("port opened " + opened);
  if (!port->ConfigureLine() || !port->ConfigureTimeouts()) {
    if (trace_.On()) trace_.Event("port settings could not be applied; port closed");
    return MCU_CONNECT_PORT_FAILED;
  }
  port->Purge();
  owned_port_ = std::move(port);
  port_.store(owned_port_.get());
  {
    std::lock_guard<std::mutex> guard(name_guard_);
    port_name_ = opened;
  }

  if (ProbeGetId() != PROBE_ANSWERED && ProbeGetDeviceInfo() != PROBE_ANSWERED) {
    ClosePort();
    return MCU_CONNECT_NO_DEVICE;
  }

  stop_requested_ = false;
  run_flag_.store(false);
  try {
    receiver_thread_ = std::make_unique<std::thread>(&SerialLink::ReceiverThread, this);
  } catch (const std::exception&) {
    receiver_thread_.reset();
    ClosePort();
    return MCU_CONNECT_THREAD_FAILED;
  }

  platform::Clock& clock = platform::ActiveClock();
  const uint32_t start = clock.NowMs();
  while (!run_flag_.load()) {
    if (static_cast<uint32_t>(clock.NowMs() - start) > kStartupWaitMs) break;
    clock.SleepMs(1);
  }
  return MCU_CONNECT_OK;
}

void SerialLink::Disconnect() {
  StopAndJoinReceiver();
  ClosePort();
  trace_.Flush();
}

namespace {

// A host that exits while connected: the default link's receiver ends before
// the process's statics go, instead of running on behind them.
struct StopDefaultLinkAtExit {
  ~StopDefaultLinkAtExit() { DefaultLink().Disconnect(); }
};

}  // namespace

SerialLink& DefaultLink() {
  // Never destroyed: a receiver still running at exit, or a dispatcher it
  // calls, may use it while other statics end in no fixed order.
  static SerialLink* const link = new SerialLink;
  static StopDefaultLinkAtExit stop_at_exit;
  return *link;
}

}  // namespace kelvor
