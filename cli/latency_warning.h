// A USB adapter that holds received bytes back slows every exchange of the
// update: `flash` says so before the update begins, with the way to set the
// adapter's latency timer. A warning only; it never stops a run.
#pragma once

#include <optional>
#include <string>

#include "port_list.h"

namespace kelvor::cli {

// Up to this the write loop keeps pace with the line.
inline constexpr int kLatencyTimerLimitMs = 2;

struct LatencyWarning {
  int ms = 0;           // the adapter's latency timer
  std::string message;  // what the user reads: the port, the value, the fix (several lines)
};

// The warning for `port`, or none: a network port, a port without an adapter
// latency timer, or one at kLatencyTimerLimitMs or below.
[[nodiscard]] std::optional<LatencyWarning> SlowAdapterWarning(const std::string& port,
                                                               const kelvor::platform::PortListRoots& roots = {});

namespace platform {
// How to set the timer on this system (the lines after the first, indented).
[[nodiscard]] std::string LatencyTimerFix(const std::string& port, const kelvor::platform::LatencyTimer& timer);
}  // namespace platform

}  // namespace kelvor::cli
