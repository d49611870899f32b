#include "wire_trace.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform.h"
#include "wire_format.h"

namespace kelvor {
namespace {

// Text waiting for the writer. Beyond this, lines are dropped and counted
// rather than making the receiver wait for the disk.
constexpr size_t kQueueBytesMax = 1024 * 1024;
// Room kept below the bound for the line that ends the trace.
constexpr uint64_t kEndLineRoom = 160;

}  // namespace

struct WireTrace::State {
  std::atomic<bool> on{false};
  std::mutex mutex;
  std::condition_variable wake_writer;
  std::condition_variable writer_idle;
  std::vector<std::string> queue;
  size_t queued_bytes = 0;
  uint64_t dropped_lines = 0;
  bool writing = false;  // the writer holds a batch outside the lock
  std::FILE* file = nullptr;
  bool file_is_stderr = false;
  std::string path;
  uint64_t accepted_bytes = 0;  // all text taken into this file so far
  uint64_t max_bytes = TRACE_MAX_DEFAULT;
  bool ended = false;  // the bound was reached, or writing failed
  std::string problem;  // why the trace stopped short of the run; empty while whole
  // The writer's own, while `writing` or idle: bytes in the file, and where
  // the last lines end, so that a write that failed can be cut back to a line.
  uint64_t written_bytes = 0;
  std::array<uint64_t, 16> line_ends{};
  size_t next_line_end = 0;
  // steady_clock ticks of the last connect; read by every thread that traces
  std::atomic<std::chrono::steady_clock::rep> connected_at{std::chrono::steady_clock::now().time_since_epoch().count()};
  bool writer_started = false;
  bool stopping = false;  // the trace is being destroyed: the writer ends when the queue is empty
  std::thread writer;
};

namespace {

using TraceState = WireTrace::State;

std::string Stamp(const TraceState& s);

// A write failed (a full disk): the trace ends with a line that says so,
// best effort. The partial line is cut off first; when even that line does not
// fit, an older line makes room for it.
void EndCutShort(TraceState& s, std::FILE* file, int error) {
  const std::string end = Stamp(s) + "-- trace cut short: writing it failed: " + std::strerror(error) + "\n";
  uint64_t at = s.written_bytes;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!platform::TruncateOutputFile(file, at)) std::clearerr(file);  // not a regular file: append
    if (std::fwrite(end.data(), 1, end.size(), file) == end.size() && std::fflush(file) == 0) return;
    uint64_t room = 0;
    for (const uint64_t line_end : s.line_ends) {
      if (line_end + end.size() <= at && line_end > room) room = line_end;
    }
    at = room;
  }
}

// Writes a batch: 0, or the error of a write that failed, ending the trace.
int WriteBatch(TraceState& s, std::FILE* file, const std::vector<std::string>& batch) {
  errno = 0;
  for (const std::string& line : batch) {
    if (std::fwrite(line.data(), 1, line.size(), file) != line.size()) break;
    s.written_bytes += line.size();
    s.line_ends[s.next_line_end++ % s.line_ends.size()] = s.written_bytes;
  }
  if (std::fflush(file) == 0 && !std::ferror(file)) return 0;
  const int error = errno ? errno : EIO;
  EndCutShort(s, file, error);
  return error;
}

void WriterLoop(TraceState& s) {
  std::unique_lock<std::mutex> lock(s.mutex);
  for (;;) {
    s.wake_writer.wait(lock, [&] { return !s.queue.empty() || s.stopping; });
    if (s.queue.empty()) return;  // stopping, all written
    std::vector<std::string> batch;
    batch.swap(s.queue);
    s.queued_bytes = 0;
    std::FILE* file = s.ended && !s.problem.empty() ? nullptr : s.file;
    s.writing = true;
    lock.unlock();
    const int error = file ? WriteBatch(s, file, batch) : 0;
    lock.lock();
    if (error && s.problem.empty()) {
      s.problem = "writing " + (s.file_is_stderr ? std::string("standard error") : s.path) +
                  " failed: " + std::strerror(error);
      s.ended = true;
      s.on.store(false);
    }
    s.writing = false;
    if (s.queue.empty()) s.writer_idle.notify_all();
  }
}

// Waits (bounded) until the writer has written everything queued. Lock held.
void WaitIdle(TraceState& s, std::unique_lock<std::mutex>& lock) {
  s.writer_idle.wait_for(lock, std::chrono::seconds(5), [&] { return s.queue.empty() && !s.writing; });
}

void Queue(TraceState& s, std::string line) {
  s.queued_bytes += line.size();
  s.queue.push_back(std::move(line));
  s.wake_writer.notify_one();
}

std::string Stamp(const TraceState& s) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss<milliseconds> time{floor<milliseconds>(now - day)};
  const steady_clock::time_point connected{steady_clock::duration{s.connected_at.load()}};
  const double since = duration<double, std::milli>(steady_clock::now() - connected).count();
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ %+11.3f ms ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()), since);
  return text;
}

void Emit(TraceState& s, const std::string& text) {
  std::string line = Stamp(s) + text + "\n";
  std::lock_guard<std::mutex> guard(s.mutex);
  if (s.ended || !s.file) return;
  if (s.dropped_lines > 0 && s.queued_bytes < kQueueBytesMax / 2) {
    std::string note = Stamp(s) + "-- " + std::to_string(s.dropped_lines) + " lines dropped: the writer fell behind\n";
    s.dropped_lines = 0;
    s.accepted_bytes += note.size();
    Queue(s, std::move(note));
  }
  if (s.accepted_bytes + line.size() + kEndLineRoom > s.max_bytes) {
    s.ended = true;
    s.on.store(false);
    Queue(s, Stamp(s) + "-- trace ends: " + TRACE_MAX_SETTING + " (" + std::to_string(s.max_bytes) +
                 " bytes) reached\n");
    return;
  }
  if (s.queued_bytes + line.size() > kQueueBytesMax) {
    ++s.dropped_lines;
    return;
  }
  s.accepted_bytes += line.size();
  Queue(s, std::move(line));
}

void AppendHex(std::string& out, const uint8_t* bytes, uint32_t count) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (uint32_t i = 0; i < count; ++i) {
    if (!out.empty() && out.back() != ' ') out += ' ';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0F];
  }
}

bool CarriesKey(const TraceFrame& f) {
  if (f.group != GROUP_BOOT || (f.command != BOOT_UNLOCK && f.command != BOOT_FINISH)) return false;
  // The device's answer is a status byte; anything else in these frames is kept out too.
  return f.direction == TraceDirection::ToDevice || f.data_length != 1;
}

}  // namespace

std::string TraceCommandName(uint8_t group, uint8_t command) {
  if (group == GROUP_INFO) {
    switch (command) {
      case INFO_GET_MODE: return "INFO_GET_MODE";
      case INFO_GET_DEVICE_INFO: return "INFO_GET_DEVICE_INFO";
      case INFO_GET_ID: return "INFO_GET_ID";
      case INFO_READ_FLASH: return "INFO_READ_FLASH";
      case INFO_GET_STATUS: return "INFO_GET_STATUS";
    }
  } else if (group == GROUP_BOOT) {
    switch (command) {
      case BOOT_ENTER: return "BOOT_ENTER";
      case BOOT_UNLOCK: return "BOOT_UNLOCK";
      case BOOT_ERASE: return "BOOT_ERASE";
      case BOOT_WRITE: return "BOOT_WRITE";
      case BOOT_FINISH: return "BOOT_FINISH";
      case BOOT_REBOOT: return "BOOT_REBOOT";
    }
  }
  char text[48];
  std::snprintf(text, sizeof text, "group 0x%02X command 0x%02X", group, command);
  return text;
}

std::string FormatTraceFrame(const TraceFrame& f) {
  const bool out = f.direction == TraceDirection::ToDevice;
  std::string line = out ? "TX " : "RX ";
  line += TraceCommandName(f.group, f.command);
  char field[64];
  if (f.target != TARGET_MCU) {
    std::snprintf(field, sizeof field, " target=0x%02X", f.target);
    line += field;
  }
  std::snprintf(field, sizeof field, " data=%u", f.data_length);
  line += field;
  const bool addressed = out && (f.group == GROUP_INFO ? f.command == INFO_READ_FLASH
                                                        : f.group == GROUP_BOOT && f.command == BOOT_WRITE);
  if (addressed && f.data && f.data_length >= 8) {
    std::snprintf(field, sizeof field, " addr=0x%08X count=%u", ReadLe32(f.data), ReadLe32(f.data + 4));
    line += field;
  }
  if (!out && f.data && f.data_length == 1) {
    const bool mode = f.group == GROUP_INFO && f.command == INFO_GET_MODE;
    std::snprintf(field, sizeof field, mode ? " mode=0x%02X" : " status=0x%02X", f.data[0]);
    line += field;
  }
  const uint32_t wire_total = f.wire_length + (f.body_only ? 2 : 0);
  if (CarriesKey(f)) {
    line += " bytes=<redacted " + std::to_string(wire_total) + " bytes>";
    return line;
  }
  std::string hex;
  uint32_t shown = 0;
  if (f.body_only) {
    const uint8_t start = FRAME_START;
    AppendHex(hex, &start, 1);
    ++shown;
  }
  const uint32_t from_wire = std::min(f.wire_length, TRACE_HEX_BYTES_MAX - shown);
  if (f.wire) AppendHex(hex, f.wire, from_wire);
  shown += from_wire;
  if (f.body_only && shown < TRACE_HEX_BYTES_MAX) {
    const uint8_t end = FRAME_END;
    AppendHex(hex, &end, 1);
    ++shown;
  }
  line += " bytes=" + std::to_string(wire_total) + ": " + hex;
  if (shown < wire_total) line += " ... (" + std::to_string(wire_total - shown) + " more)";
  return line;
}

WireTrace::WireTrace() : state_(new State) {}

WireTrace::~WireTrace() {
  {
    std::lock_guard<std::mutex> guard(state_->mutex);
    state_->on.store(false);
    state_->stopping = true;
  }
  state_->wake_writer.notify_all();
  if (state_->writer.joinable()) state_->writer.join();
  if (state_->file && !state_->file_is_stderr) std::fclose(state_->file);
  delete state_;
}

bool WireTrace::On() const { return state_->on.load(std::memory_order_relaxed); }

void WireTrace::Connect(const std::string& wanted, uint64_t max_bytes) {
  TraceState& s = *state_;
  std::unique_lock<std::mutex> lock(s.mutex);
  if (wanted != s.path || !s.file) {
    s.on.store(false);
    WaitIdle(s, lock);
    if (s.file && !s.file_is_stderr) std::fclose(s.file);
    s.file = nullptr;
    s.file_is_stderr = false;
    s.path = wanted;
    s.accepted_bytes = 0;
    s.dropped_lines = 0;
    s.ended = false;
    s.problem.clear();
    s.written_bytes = 0;
    s.line_ends.fill(0);
    if (wanted == "-") {
      s.file = stderr;
      s.file_is_stderr = true;
    } else if (!wanted.empty()) {
      errno = 0;
      s.file = platform::CreateOutputFile(wanted.c_str());
      if (s.file) {
        // Unbuffered: the writer knows how much of each line reached the file.
        std::setvbuf(s.file, nullptr, _IONBF, 0);
      } else {
        s.problem = "cannot write " + wanted + ": " +
                    (errno == ELOOP ? std::string("it is a symbolic link, which the trace never follows")
                                    : std::strerror(errno ? errno : EIO));
      }
    }
  }
  s.max_bytes = max_bytes ? max_bytes : TRACE_MAX_DEFAULT;
  s.connected_at.store(std::chrono::steady_clock::now().time_since_epoch().count());
  if (s.file && !s.writer_started) {
    try {
      s.writer = std::thread(WriterLoop, std::ref(s));
      s.writer_started = true;
    } catch (const std::exception&) {
      // No writer, no trace: nothing may queue up for a thread that never runs.
      if (!s.file_is_stderr) std::fclose(s.file);
      s.file = nullptr;
      s.path.clear();
      return;
    }
  }
  s.on.store(s.file != nullptr && !s.ended);
}

void WireTrace::Flush() {
  TraceState& s = *state_;
  std::unique_lock<std::mutex> lock(s.mutex);
  if (s.writer_started) WaitIdle(s, lock);
}

std::string WireTrace::Problem() {
  TraceState& s = *state_;
  std::unique_lock<std::mutex> lock(s.mutex);
  if (s.writer_started) WaitIdle(s, lock);
  return s.problem;
}

void WireTrace::FrameLine(const TraceFrame& frame) { Emit(*state_, FormatTraceFrame(frame)); }

void WireTrace::Event(const std::string& text) { Emit(*state_, "-- " + text); }

}  // namespace kelvor
