// Wire trace: a line per frame each way and the link's events, written only
// when the session's settings name a file ("-" for standard error). A low layer beside the platform seam: the link and
// the command exchange call it with what they already decoded.
//
// Lines go to a bounded in-memory queue that a writer thread empties; the
// receiver thread never waits on the disk (a full queue drops lines and the
// trace says how many). The unlock word and the finish seal never appear:
// BOOT_UNLOCK and BOOT_FINISH requests show only their length.
#pragma once

#include <cstdint>
#include <string>

#include "protocol.h"
#include "trace_setting.h"

namespace kelvor {

// Bytes of a frame shown in hex; the rest is counted.
inline constexpr uint32_t TRACE_HEX_BYTES_MAX = 32;

enum class TraceDirection { ToDevice, FromDevice };

// One frame as the link sees it: its decoded header and data, and the bytes
// on the wire. `wire` is the whole frame, or with `body_only` the escaped body
// between FRAME_START and FRAME_END.
struct TraceFrame {
  TraceDirection direction = TraceDirection::ToDevice;
  uint8_t target = 0;
  uint8_t group = 0;
  uint8_t command = 0;
  const uint8_t* data = nullptr;
  uint32_t data_length = 0;
  const uint8_t* wire = nullptr;
  uint32_t wire_length = 0;
  bool body_only = false;
};

// The frame's line after the time stamps, without the line end. Pure.
[[nodiscard]] std::string FormatTraceFrame(const TraceFrame& frame);
// Names for a line: "BOOT_WRITE", "INFO_GET_ID", or the group and command in hex.
[[nodiscard]] std::string TraceCommandName(uint8_t group, uint8_t command);

// One link's trace: its file, its bound, and a writer thread of its own.
// Callers check On() first, so with the trace off nothing is formatted.
class WireTrace {
 public:
  WireTrace();
  // Writes what is queued, ends the writer and closes the file.
  ~WireTrace();
  WireTrace(const WireTrace&) = delete;
  WireTrace& operator=(const WireTrace&) = delete;

  [[nodiscard]] bool On() const;
  // At connect: opens (or keeps) the file at `path` ("-" standard error,
  // empty: no trace) with the bound `max_bytes` (0: the default), and restarts
  // the clock of "ms since connect".
  void Connect(const std::string& path, uint64_t max_bytes);
  // Writes everything queued and flushes the file; for callers that may wait.
  void Flush();
  // After Flush: why the trace stopped short of the run (the file could not
  // be opened, or a write failed, as on a full disk, and the trace then ends
  // with a line that says so); empty while it is whole or off.
  [[nodiscard]] std::string Problem();

  void FrameLine(const TraceFrame& frame);
  // An event line ("port opened /dev/ttyUSB0", "probe INFO_GET_ID ...").
  void Event(const std::string& text);

  struct State;

 private:
  State* state_;
};

}  // namespace kelvor
