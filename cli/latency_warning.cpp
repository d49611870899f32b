/*
 * Builds the warning shown before an update when a serial adapter's latency timer is above
 * kLatencyTimerLimitMs. Only device ports are checked, and the timer is looked up through the
 * platform's port listing under `roots`. The message ends with the platform's fix lines.
 */
#include "latency_warning.h"

#include "port_name.h"

namespace kelvor::cli {

std::optional<LatencyWarning> SlowAdapterWarning(const std::string& port,
                                                 const kelvor::platform::PortListRoots& roots) {
  if (ParsePortName(port).kind != PortKind::Device) return std::nullopt;
  const std::optional<kelvor::platform::LatencyTimer> timer = kelvor::platform::AdapterLatencyTimer(port, roots);
  // A timer of exactly 2 ms, or no timer at all, gives no warning.
  if (!timer || timer->ms <= kLatencyTimerLimitMs) return std::nullopt;
  return LatencyWarning{
      timer->ms, "the adapter on " + port + " has a latency timer of " + std::to_string(timer->ms) +
                     " ms, which slows the update (at " + std::to_string(kLatencyTimerLimitMs) +
                     " ms or less it keeps pace with the line).\n" + platform::LatencyTimerFix(port, *timer)};
}

}  // namespace kelvor::cli
