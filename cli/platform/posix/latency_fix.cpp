// Linux: the timer is a sysfs file of the USB serial port, writable by root;
// a udev rule sets it again each time the adapter is plugged in.
#include "latency_warning.h"

namespace kelvor::cli::platform {

std::string LatencyTimerFix(const std::string& /*port*/, const kelvor::platform::LatencyTimer& timer) {
  const std::string driver = timer.driver.empty() ? "" : "DRIVER==\"" + timer.driver + "\", ";
  return "  Set it to 1 ms now:\n"
         "    echo 1 | sudo tee " + timer.setting + "\n"
         "  and for good, with this line in /etc/udev/rules.d/99-serial-latency.rules:\n"
         "    ACTION==\"add\", SUBSYSTEM==\"usb-serial\", " + driver + "ATTR{latency_timer}=\"1\"";
}

}  // namespace kelvor::cli::platform
