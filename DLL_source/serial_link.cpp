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

struct LinkMembers {
  // A host that exits while connected: end the receiver before the process's
  // statics go, instead of leaving a running thread behind.
  ~LinkMembers() { StopAndJoinReceiver(); }

  // The stop request and the flag change together under the start guard, so a
  // receiver that starts meanwhile cannot set the flag again after it.
  void StopAndJoinReceiver() {
    if (!receiver_thread) return;
    {
      std::lock_guard<std::mutex> guard(start_guard);
      stop_requested = true;
      run_flag.store(false);
    }
    receiver_thread->join();
    receiver_thread.reset();
  }

  std::unique_ptr<platform::SerialPort> owned_port;
  std::atomic<platform::SerialPort*> port{nullptr};
  std::mutex link_lock;
  std::unique_ptr<std::thread> receiver_thread;
  std::atomic<bool> run_flag{false};
  // A stop can come before the new thread has set run_flag; the thread sets it
  // only under this guard and only while no stop was asked for.
  std::mutex start_guard;
  bool stop_requested = false;
  // The name the open port was opened under (what `auto` found); guarded,
  // since the extension exports may read it from any thread.
  std::mutex name_guard;
  std::string port_name;
  // The identification text of a device of another family that answered the
  // last connection's probe; guarded by name_guard.
  std::string foreign_id;
};

LinkMembers& Link() {
  static LinkMembers members;
  return members;
}

// The lock exists from the moment the library is loaded.
[[maybe_unused]] const LinkMembers& g_created_at_load = Link();

// Constant-initialised, so a registration from another file's load-time
// initialisation finds it ready whatever the order of the two.
std::atomic<ReplySink> g_reply_sink{nullptr};

std::atomic<uint64_t> g_bytes_received{0};
// Set while the receiver has input to take or a frame under way; cleared only
// when it finds the port empty, after the frames before have been handed on.
std::atomic<bool> g_receiver_busy{false};
// How often a quiet wait looks at the count: fine enough that a wait ends
// within a few milliseconds of its quiet span.
constexpr uint32_t kQuietPollMs = 5;
constexpr int kIdleSpins = 2000;

void ClosePort() {
  LinkMembers& link = Link();
  link.port.store(nullptr);
  if (link.owned_port && TraceOn()) TraceEvent("port closed");
  link.owned_port.reset();
  std::lock_guard<std::mutex> guard(link.name_guard);
  link.port_name.clear();
}

const char* ReceiverResultText(int32_t result) {
  switch (result) {
    case RX_BAD_ESCAPE_OR_SHORT: return "bad escape or too short";
    case RX_BAD_CRC: return "bad CRC";
    case RX_OVERFLOW: return "longer than the receive buffer";
    default: return "not a frame";
  }
}

void TraceDropped(int32_t result, uint32_t bytes) {
  TraceEvent("frame dropped: receiver result " + std::to_string(result) + " (" + ReceiverResultText(result) + "), " +
             std::to_string(bytes) + " bytes");
}

// `body` is the escaped body between FRAME_START and FRAME_END.
void TraceReceived(const uint8_t* body, uint32_t length, const DecodedFrame& frame) {
  TraceFrameLine({.direction = TraceDirection::FromDevice,
                  .target = frame.target,
                  .group = frame.group,
                  .command = frame.command,
                  .data = frame.data,
                  .data_length = static_cast<uint32_t>(frame.data_length),
                  .wire = body,
                  .wire_length = length,
                  .body_only = true});
}

void StopReceiver() { Link().StopAndJoinReceiver(); }

void MCU_ReceiverThread() {
  LinkMembers& link = Link();
  platform::RaiseCurrentThreadPriority();
  {
    std::lock_guard<std::mutex> guard(link.start_guard);
    if (!link.stop_requested) link.run_flag.store(true);
  }
  while (link.run_flag.load()) MCU_ReceiveStep();
}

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
void TraceProbeReply(const uint8_t* body, uint32_t length) {
  uint8_t payload[FRAME_BODY_MAX];
  DecodedFrame frame;
  const int32_t result = MCU_DecodeBody(body, length, payload, frame);
  if (result == RX_FRAME) {
    TraceReceived(body, length, frame);
  } else {
    TraceDropped(result, length + 2);
  }
}

// One probe on `port`, which nothing else reads meanwhile. A well-formed reply
// with another family's code leaves its text in `foreign` when given.
int32_t ProbePort(platform::SerialPort* port, const ProbeSpec& spec, std::string* foreign = nullptr) {
  if (!port) return PROBE_PORT_CLOSED;
  platform::Clock& clock = platform::ActiveClock();

  uint8_t payload[PAYLOAD_HEADER_LENGTH + 1] = {TARGET_MCU, GROUP_INFO, spec.command};
  uint8_t frame[EncodedFrameMax(PAYLOAD_HEADER_LENGTH)];
  const uint32_t frame_length = MCU_EncodeFrame(payload, PAYLOAD_HEADER_LENGTH, frame);
  const bool tracing = TraceOn();
  const std::string name = tracing ? TraceCommandName(GROUP_INFO, spec.command) : std::string();
  if (tracing) {
    TraceEvent("probe " + name + ": window " + std::to_string(kProbeWindowMs) + " ms");
    TraceFrameLine({.direction = TraceDirection::ToDevice, .target = TARGET_MCU, .group = GROUP_INFO,
                    .command = spec.command, .wire = frame, .wire_length = frame_length});
  }
  if (!port->Write(frame, frame_length)) {
    if (tracing) TraceEvent("probe " + name + ": writing the request failed");
    return PROBE_WRITE_FAILED;
  }
  const uint32_t t0 = clock.NowMs();
  auto window_passed = [&] { return static_cast<uint32_t>(clock.NowMs() - t0) > kProbeWindowMs; };

  auto ProbeEnds = [&](int32_t result) {
    if (tracing) {
      TraceEvent("probe " + name + (result == PROBE_ANSWERED ? ": answered" : ": no fitting answer within the window"));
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
      if (tracing) TraceProbeReply(reply, stored - 1);
      if (header_ok && !code_ok && foreign && stored > spec.code_position) {
        const char* text = reinterpret_cast<const char*>(reply + spec.code_position);
        *foreign = std::string(text, strnlen(text, std::min<size_t>(kForeignIdMax, stored - 1 - spec.code_position)));
      }
      return ProbeEnds(header_ok && code_ok ? PROBE_ANSWERED : PROBE_NO_ANSWER);
    }
    if (window_passed()) return ProbeEnds(PROBE_NO_ANSWER);
  }
}

int32_t RunProbe(const ProbeSpec& spec) {
  std::lock_guard<std::mutex> guard(LinkLock());
  // Only the identification says which device it is; the board code alone does not.
  std::string foreign;
  const int32_t result = ProbePort(LinkPort(), spec, spec.command == INFO_GET_ID ? &foreign : nullptr);
  if (!foreign.empty()) {
    std::lock_guard<std::mutex> name(Link().name_guard);
    Link().foreign_id = foreign;
  }
  return result;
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
  return ProbePort(&port, kIdProbe) == PROBE_ANSWERED || ProbePort(&port, kDeviceInfoProbe) == PROBE_ANSWERED;
}

}  // namespace

platform::SerialPort* LinkPort() { return Link().port.load(); }
std::mutex& LinkLock() { return Link().link_lock; }
bool LinkRunFlag() { return Link().run_flag.load(); }

uint64_t LinkBytesReceived() { return g_bytes_received.load(std::memory_order_relaxed); }

bool MCU_WaitLineQuiet(uint32_t quiet_ms, uint32_t max_ms) {
  if (!LinkPort()) return true;
  platform::Clock& clock = platform::ActiveClock();
  const uint32_t start = clock.NowMs();
  uint32_t quiet_since = start;
  uint64_t seen = LinkBytesReceived();
  for (;;) {
    const uint32_t now = clock.NowMs();
    if (now - quiet_since >= quiet_ms) return true;
    if (now - start >= max_ms) return false;
    clock.SleepMs(std::min(kQuietPollMs, quiet_ms - (now - quiet_since)));
    if (const uint64_t count = LinkBytesReceived(); count != seen) {
      seen = count;
      quiet_since = clock.NowMs();
    }
  }
}

bool MCU_WaitReceiverIdle(uint32_t max_ms) {
  if (!LinkPort() || !LinkRunFlag()) return true;
  // In step, the receiver is idle within microseconds of handing a reply on:
  // yield a while before sleeping, so that the clean case costs no millisecond
  // a request.
  for (int spin = 0; spin < kIdleSpins; ++spin) {
    if (!g_receiver_busy.load()) return true;
    std::this_thread::yield();
  }
  platform::Clock& clock = platform::ActiveClock();
  const uint32_t start = clock.NowMs();
  while (g_receiver_busy.load()) {
    if (clock.NowMs() - start >= max_ms || !LinkRunFlag()) return false;
    clock.SleepMs(1);
  }
  return true;
}

int32_t MCU_WaitReply(platform::ManualResetEvent& event, uint32_t milliseconds) {
  if (!LinkPort()) return WAIT_PORT_CLOSED;
  return event.WaitFor(platform::ActiveClock().RealSpan(milliseconds)) ? WAIT_SIGNALLED : WAIT_TIMED_OUT;
}

int32_t MCU_ReceiveFrame(uint8_t& target, uint8_t& group, uint8_t& command, uint8_t* data,
                         int32_t& data_length) {
  platform::SerialPort* port = LinkPort();
  if (!port) return RX_PORT_CLOSED;
  platform::Clock& clock = platform::ActiveClock();
  uint32_t waiting = 0;
  if (!port->WaitingInput(waiting)) {
    g_receiver_busy.store(false);
    clock.SleepMs(1);
    return RX_NOTHING;
  }
  if (waiting == 0) {
    g_receiver_busy.store(false);
    port->WaitForInput(kIdleInputWaitMs);
    return RX_NOTHING;
  }
  g_receiver_busy.store(true);
  if (!LinkRunFlag()) return RX_NOTHING;

  // The run flag is tested after every byte: reached directly, not through
  // LinkRunFlag's guarded static.
  const std::atomic<bool>& run_flag = Link().run_flag;
  FrameCollector collector;
  for (;;) {
    uint8_t byte = 0;
    const platform::ReadStatus status = port->ReadByte(byte);
    if (status != platform::ReadStatus::Byte) {
      // Failed reads pause too: a hung-up port fails at once, for ever.
      clock.SleepMs(1);
    } else {
      g_bytes_received.fetch_add(1, std::memory_order_relaxed);
      const FrameCollector::Step step = collector.Push(byte);
      if (step == FrameCollector::Step::Overflow) {
        if (TraceOn()) TraceDropped(RX_OVERFLOW, FRAME_BODY_MAX + 2);
        return RX_OVERFLOW;
      }
      if (step == FrameCollector::Step::Complete) break;
    }
    if (!run_flag.load()) return RX_NOTHING;
  }

  uint8_t payload[FRAME_BODY_MAX];
  DecodedFrame frame;
  const int32_t result = MCU_DecodeBody(collector.body(), collector.body_length(), payload, frame);
  if (TraceOn()) {
    if (result == RX_FRAME) {
      TraceReceived(collector.body(), collector.body_length(), frame);
    } else {
      TraceDropped(result, collector.body_length() + 2);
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

void MCU_ReceiveStep() {
  if (!LinkPort()) return;
  uint8_t target = 0, group = 0, command = 0;
  int32_t data_length = 0;
  uint8_t data[FRAME_BODY_MAX] = {};
  if (MCU_ReceiveFrame(target, group, command, data, data_length) != RX_FRAME) return;
  if (target != TARGET_MCU) return;
  if (const ReplySink sink = g_reply_sink.load()) sink(group, command, data, static_cast<uint32_t>(data_length));
}

int32_t MCU_ProbeGetId() { return RunProbe(kIdProbe); }

int32_t MCU_ProbeGetDeviceInfo() { return RunProbe(kDeviceInfoProbe); }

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

std::string MCU_LinkPortName() {
  std::lock_guard<std::mutex> guard(Link().name_guard);
  return Link().port_name;
}

std::string MCU_LinkForeignId() {
  std::lock_guard<std::mutex> guard(Link().name_guard);
  return Link().foreign_id;
}

void MCU_SetReplySink(ReplySink sink) { g_reply_sink.store(sink); }

int32_t MCU_LinkConnect() {
  LinkMembers& link = Link();
  StopReceiver();
  ClosePort();
  TraceConnect();
  {
    std::lock_guard<std::mutex> guard(link.name_guard);
    link.foreign_id.clear();
  }

  char name[260];
  std::snprintf(name, sizeof name, "COM%d", kPortNumber);
  std::string opened = platform::ResolvePortName(name);
  std::unique_ptr<platform::SerialPort> port;
  if (ParsePortName(opened).kind == PortKind::Auto) {
    // The first port in name order that answers as a device of the family.
    const std::vector<std::string> found = MCU_FindDevices(opened);
    if (found.empty()) return MCU_CONNECT_NO_DEVICE;
    opened = found.front();
    port = platform::OpenNamedPort(opened);
  } else {
    port = platform::OpenSerialPort(name);
    if (!port) {
      std::snprintf(name, sizeof name, "\\\\.\\COM%d", kPortNumber);
      opened = platform::ResolvePortName(name);
      port = platform::OpenSerialPort(name);
    }
  }
  if (!port) {
    if (TraceOn()) TraceEvent("port " + opened + " could not be opened");
    return MCU_CONNECT_PORT_FAILED;
  }
  if (TraceOn()) TraceEvent("port opened " + opened);
  if (!port->ConfigureLine() || !port->ConfigureTimeouts()) {
    if (TraceOn()) TraceEvent("port settings could not be applied; port closed");
    return MCU_CONNECT_PORT_FAILED;
  }
  port->Purge();
  link.owned_port = std::move(port);
  link.port.store(link.owned_port.get());
  {
    std::lock_guard<std::mutex> guard(link.name_guard);
    link.port_name = opened;
  }

  if (MCU_ProbeGetId() != PROBE_ANSWERED && MCU_ProbeGetDeviceInfo() != PROBE_ANSWERED) {
    ClosePort();
    return MCU_CONNECT_NO_DEVICE;
  }

  link.stop_requested = false;
  link.run_flag.store(false);
  try {
    link.receiver_thread = std::make_unique<std::thread>(MCU_ReceiverThread);
  } catch (const std::exception&) {
    link.receiver_thread.reset();
    ClosePort();
    return MCU_CONNECT_THREAD_FAILED;
  }

  platform::Clock& clock = platform::ActiveClock();
  const uint32_t start = clock.NowMs();
  while (!link.run_flag.load()) {
    if (static_cast<uint32_t>(clock.NowMs() - start) > kStartupWaitMs) break;
    clock.SleepMs(1);
  }
  return MCU_CONNECT_OK;
}

void MCU_LinkDisconnect() {
  StopReceiver();
  ClosePort();
  TraceFlush();
}

}  // namespace kelvor
