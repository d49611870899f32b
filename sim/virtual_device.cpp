/*
 * Runs a simulated device behind one mutex. Bytes given to Receive are timed by the PacedLine,
 * framed by collector_, and decoded with MCU_DecodeBody into Requests queued on the line.
 * AcceptLocked logs each request, runs the power-loss countdown, lets commands_ answer, passes the
 * answer through faults_, and queues the resulting sends back on the line for TakeDue to drain.
 * Every public call that takes a time first runs CatchUpLocked, so requests and replies are
 * handled in time order whichever call comes first. Trace lines are gathered under the lock and
 * handed to the callback only after it is released.
 */
#include "virtual_device.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace kelvor::sim {
namespace {

// Writes lower-case hex pairs separated by single spaces; for example {0x01, 0xAB} gives "01 ab".
// digits holds a space, two digits and the terminator.
std::string Hex(const uint8_t* bytes, size_t count) {
  std::string text;
  text.reserve(3 * count);
  char digits[4];
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(digits, sizeof digits, i ? " %02x" : "%02x", bytes[i]);
    text += digits;
  }
  return text;
}

}  // namespace

// start_ is the zero point that Stamp measures from; later members read their settings from the
// stored options_.
VirtualDevice::VirtualDevice(DeviceOptions options)
    : options_(std::move(options)),
      start_(SimClock::now()),
      flash_(options_.flash_size),
      commands_(flash_, {.mode = options_.mode,
                         .id = options_.id,
                         .device_info = options_.device_info,
                         .enter_delay = options_.enter_delay,
                         .erase_time = options_.erase_time,
                         .write_time = options_.write_time,
                         .readable_in_application = options_.readable_in_application,
                         .serial = options_.serial}),
      line_(options_.baud, options_.latency) {}

void VirtualDevice::Receive(const uint8_t* bytes, size_t count, SimClock::time_point now) {
  Trace trace;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Requests that arrived and replies that came due before `now` are handled before any new
    // byte, keeping events in time order.
    CatchUpLocked(now, trace);
    // Once the device is dead or unplugged, the rest of the bytes are dropped without being
    // framed.
    for (size_t i = 0; i < count && !dead_ && !unplugged_; ++i) {
      const auto arrived = line_.ByteArrives(now);
      const auto step = collector_.Push(bytes[i]);
      // An overflow is counted and traced like a decode failure, and the next byte goes on to the
      // collector.
      if (step == FrameCollector::Step::Overflow) {
        ++bad_frames_;
        if (options_.trace) trace.push_back(Stamp(now) + " bad frame: overflow");
        continue;
      }
      if (step != FrameCollector::Step::Complete) continue;
      DecodedFrame frame;
      const int32_t result = MCU_DecodeBody(collector_.body(), collector_.body_length(), payload_, frame);
      if (result != RX_FRAME) {
        ++bad_frames_;
        if (options_.trace) {
          trace.push_back(Stamp(now) + " bad frame (" + std::to_string(result) +
                          "): " + Hex(collector_.body(), collector_.body_length()));
        }
        continue;
      }
      // The frame's data is copied into the Request's own vector, stamped with the time its last
      // byte arrives.
      const auto data_length = static_cast<size_t>(frame.data_length);
      line_.Arrive({.target = frame.target,
                    .group = frame.group,
                    .command = frame.command,
                    .data = std::vector<uint8_t>(frame.data, frame.data + data_length),
                    .at = arrived});
      // Unpaced, it is acted on at once; paced, once its last byte is in.
      while (!dead_ && !unplugged_) {
        // Unpaced, `arrived` equals `now` and the request comes out at once. Paced, `arrived` lies
        // ahead of `now`, so the request waits for a later CatchUpLocked.
        auto request = line_.NextArrived(now);
        if (!request) break;
        AcceptLocked(*request, trace);
      }
    }
  }
  // Emitted outside the lock, so the trace callback never runs with mutex_ held.
  EmitTrace(trace);
}

void VirtualDevice::AcceptLocked(const Request& request, Trace& trace) {
  // Logged before the countdown, so the request that kills the device still appears in Requests().
  requests_.push_back(request);
  request_logged_.notify_all();
  if (options_.trace) {
    std::vector<uint8_t> header(3 + request.data.size());
    header[0] = request.target;
    header[1] = request.group;
    header[2] = request.command;
    std::copy(request.data.begin(), request.data.end(), header.begin() + 3);
    trace.push_back(Stamp(request.at) + " req " + Hex(header.data(), header.size()));
  }
  // Zero turns the countdown off. After DieAtRequest(3), the third accepted request takes it from
  // 1 to 0 and the device dies.
  if (requests_to_death_ > 0 && --requests_to_death_ == 0) {
    // The request is on the wire but the firmware never sees it; whatever was
    // still to go out dies with it.
    dead_ = true;
    collector_.Reset();
    line_.Clear();
    faults_.StopEndless();
    if (options_.trace) trace.push_back(Stamp(request.at) + " power lost");
    return;
  }
  // Brings the command state's timed work up to the request's time before the request is handled.
  commands_.Advance(request.at);
  // These two faults act in the firmware; Shape below counts them with the rest.
  const Misstep misstep{
      .skip_programming = faults_.Acts(request.group, request.command, FaultKind::Unstored),
      .read_next_block = faults_.Acts(request.group, request.command, FaultKind::WrongAddress)};
  auto reply = commands_.Handle(request, misstep);
  if (!reply) return;
  auto sends = faults_.Shape(std::move(*reply), [&](const Fault& fault) {
    if (options_.trace) {
      trace.push_back(Stamp(request.at) + " fault " + std::string(FaultKindName(fault.kind)) +
                      (fault.arg ? ":" + std::to_string(*fault.arg) : std::string()));
    }
  });
  // Checked after Shape, since the faults it applies can unplug the device.
  if (faults_.unplugged()) {
    // Gone with the request: nothing still to go out ever leaves.
    unplugged_ = true;
    collector_.Reset();
    line_.Clear();
    faults_.StopEndless();
    if (options_.trace) trace.push_back(Stamp(request.at) + " unplugged");
    return;
  }
  // Send times are counted from request.at rather than from the time of this call, so a request
  // handled late still gets its reply at the moment it would have on a real line.
  for (auto& send : sends) line_.Reply(request.at, send.delay, std::move(send.bytes));
  // The restart comes after the reply is queued and leaves the line alone, so that reply still
  // goes out.
  if (faults_.TakeRestart()) {
    // The reply is on its way; what comes after meets the restarted firmware.
    commands_.PowerOn();
    collector_.Reset();
    if (options_.trace) {
      trace.push_back(Stamp(request.at) + " restart, mode " + std::to_string(commands_.mode()));
    }
  }
}

// Accepts every request that has arrived by `now`, oldest first, stopping at once if one kills or
// unplugs the device. Then it advances the commands and moves due replies onto the transmit line.
void VirtualDevice::CatchUpLocked(SimClock::time_point now, Trace& trace) {
  if (dead_ || unplugged_) return;
  while (auto request = line_.NextArrived(now)) {
    AcceptLocked(*request, trace);
    if (dead_ || unplugged_) return;
  }
  commands_.Advance(now);
  line_.StartDue(now, TraceSends(trace));
}

PacedLine::SendHook VirtualDevice::TraceSends(Trace& trace) const {
  // Captures `trace` by reference, so the hook must not outlive the caller's Trace.
  return [this, &trace](SimClock::time_point start, const std::vector<uint8_t>& bytes) {
    if (options_.trace) trace.push_back(Stamp(start) + " rep " + Hex(bytes.data(), bytes.size()));
  };
}

std::vector<uint8_t> VirtualDevice::TakeDue(SimClock::time_point now) {
  std::vector<uint8_t> out;
  Trace trace;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    CatchUpLocked(now, trace);
    out = line_.TakeDue(now, TraceSends(trace));
  }
  EmitTrace(trace);
  return out;
}

// No catch-up here: the answer reflects the line as the last locked call left it.
std::optional<SimClock::time_point> VirtualDevice::NextDue() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return line_.NextDue();
}

void VirtualDevice::SetFault(uint8_t group, uint8_t command, Fault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.Set(group, command, fault);
}

void VirtualDevice::ClearFaults() {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.Clear();
}

void VirtualDevice::ClearFaults(uint8_t group, uint8_t command) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.Clear(group, command);
}

void VirtualDevice::SetIdAnswer(Answer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  commands_.SetIdAnswer(answer);
}

void VirtualDevice::SetDeviceInfoAnswer(Answer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  commands_.SetDeviceInfoAnswer(answer);
}

// Unlike PowerCycle, this leaves dead_, unplugged_ and the death countdown as they are, and calls
// Restart rather than PowerOn.
void VirtualDevice::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  commands_.Restart();
  collector_.Reset();
  line_.Clear();
  faults_.StopEndless();
}

void VirtualDevice::DieAtRequest(uint64_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_to_death_ = count;
}

bool VirtualDevice::dead() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dead_;
}

bool VirtualDevice::unplugged() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return unplugged_;
}

// The lock is released before PowerCycle takes it again.
uint8_t VirtualDevice::PlugIn() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    unplugged_ = false;
  }
  return PowerCycle();
}

// Clears the power-loss state and its countdown, powers the commands on afresh, and drops
// everything in flight.
uint8_t VirtualDevice::PowerCycle() {
  Trace trace;
  uint8_t mode = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dead_ = false;
    requests_to_death_ = 0;
    commands_.PowerOn();
    collector_.Reset();
    line_.Clear();
    faults_.StopEndless();
    mode = commands_.mode();
    if (options_.trace) trace.push_back(Stamp(SimClock::now()) + " power on, mode " + std::to_string(mode));
  }
  EmitTrace(trace);
  return mode;
}

// Goes straight onto the line, bypassing commands_ and faults_.
void VirtualDevice::Inject(const std::vector<uint8_t>& bytes, SimClock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  line_.Inject(now, bytes);
}

bool VirtualDevice::endless() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return faults_.endless();
}

size_t VirtualDevice::TakeEndless(uint8_t* out, size_t max) {
  std::lock_guard<std::mutex> lock(mutex_);
  return faults_.TakeEndless(out, max);
}

uint64_t VirtualDevice::endless_sent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return faults_.endless_sent();
}

uint8_t VirtualDevice::mode(SimClock::time_point now) {
  Trace trace;
  uint8_t mode = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    CatchUpLocked(now, trace);
    mode = commands_.mode();
  }
  EmitTrace(trace);
  return mode;
}

bool VirtualDevice::unlocked() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_.unlocked();
}

uint8_t VirtualDevice::status_byte() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_.status_byte();
}

std::vector<Request> VirtualDevice::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void VirtualDevice::ClearRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

// Returns true once at least `count` requests are logged; AcceptLocked notifies after each
// request. Returns false if the timeout passes first.
bool VirtualDevice::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return request_logged_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

uint64_t VirtualDevice::bad_frames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bad_frames_;
}

uint32_t VirtualDevice::flash_size() const { return options_.flash_size; }

std::vector<uint8_t> VirtualDevice::Flash() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return flash_.bytes();
}

std::vector<uint8_t> VirtualDevice::ReadFlash(uint32_t address, uint32_t length) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return flash_.Read(address, length);
}

void VirtualDevice::LoadFlash(uint32_t address, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  flash_.Load(address, bytes);
}

// The default range starts at APP_FLASH_ADDRESS and covers flash_size less APP_IMAGE_OFFSET bytes.
std::string VirtualDevice::FlashSha256() const {
  return FlashSha256(APP_FLASH_ADDRESS, options_.flash_size - APP_IMAGE_OFFSET);
}

std::string VirtualDevice::FlashSha256(uint32_t address, uint32_t length) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return flash_.Sha256(address, length);
}

bool VirtualDevice::DumpFlash(const std::string& path) const { return DumpFlash(path, FLASH_BASE, options_.flash_size); }

// Reads the flash under the lock, then writes the file without it. Checking the stream after
// close() reports an open, write or close failure as false.
bool VirtualDevice::DumpFlash(const std::string& path, uint32_t address, uint32_t length) const {
  const auto bytes = ReadFlash(address, length);
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  file.close();
  return static_cast<bool>(file);
}

void VirtualDevice::EmitTrace(const Trace& lines) const {
  if (!options_.trace) return;
  for (const auto& line : lines) options_.trace(line);
}

// Milliseconds since construction, split into seconds and a thousandths part; for example 12345 ms
// gives "[    12.345]".
std::string VirtualDevice::Stamp(SimClock::time_point now) const {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count();
  char text[32];
  std::snprintf(text, sizeof text, "[%6lld.%03lld]", static_cast<long long>(ms / 1000),
                static_cast<long long>(ms % 1000));
  return text;
}

}  // namespace kelvor::sim
