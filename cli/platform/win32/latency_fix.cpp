// Windows: the FTDI driver's own property page sets the timer.
#include "latency_warning.h"

namespace kelvor::cli::platform {

std::string LatencyTimerFix(const std::string& port, const kelvor::platform::LatencyTimer& /*timer*/) {
  const std::string name = port.rfind("\\\\.\\", 0) == 0 ? port.substr(4) : port;
  return "  Set it to 1 ms in Device Manager > Ports (COM & LPT) > the adapter on " + name +
         " > Properties > Port Settings > Advanced > Latency Timer (msec).";
}

}  // namespace kelvor::cli::platform
