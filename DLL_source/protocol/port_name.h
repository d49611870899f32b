// Which serial device the library opens. One rule, used by the library's port
// and by the front ends that explain a failed open.
#pragma once

#include <cstdlib>
#include <string>

namespace kelvor {

inline constexpr char PORT_SETTING[] = "KELVOR_MCU_PORT";
// COM6's conventional name on POSIX systems.
inline constexpr char POSIX_DEFAULT_PORT[] = "/dev/ttyS5";

// The configured port, or empty when the setting is unset or empty.
[[nodiscard]] inline std::string ConfiguredPortName() {
  const char* configured = std::getenv(PORT_SETTING);
  return configured ? configured : "";
}

// The device path the library opens on POSIX: both COM6 names resolve to it.
[[nodiscard]] inline std::string PosixPortPath() {
  std::string configured = ConfiguredPortName();
  return configured.empty() ? POSIX_DEFAULT_PORT : configured;
}

}  // namespace kelvor
