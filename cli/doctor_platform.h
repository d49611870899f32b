// What `doctor` asks the operating system about a port: each platform has its
// own under platform/, chosen in CMakeLists.txt. Each check answers with what
// it found and, when something is wrong, the fix; doctor.cpp orders them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host_lookup.h"

namespace kelvor::cli {

enum class CheckStatus { Ok, Warn, Fail, Skip };

struct CheckResult {
  CheckStatus status = CheckStatus::Ok;
  std::string detail;  // what was found, one sentence
  std::string fix;     // what to do; empty when nothing is wrong (may hold several lines)
};

namespace platform {

// The device path that a port name stands for here (COM6 is /dev/ttyS5 on
// POSIX; Windows opens the name as given).
[[nodiscard]] std::string DoctorDevicePath(const std::string& port);

// 1. The device node exists (and is a serial device).
[[nodiscard]] CheckResult CheckPortExists(const std::string& path);
// 2. This user may open it for reading and writing.
[[nodiscard]] CheckResult CheckPortAccess(const std::string& path);
// 3. No other program holds it. `locked`: another program's lock or
// exclusive open refuses the library's open.
[[nodiscard]] CheckResult CheckPortHeld(const std::string& path, bool& locked);
// 4. No modem manager probes the port.
[[nodiscard]] CheckResult CheckModemManager(const std::string& path);

// 6. What arrives on the line at `baud` 8N1 within `ms`, sending nothing.
struct LineSample {
  bool opened = false;
  std::string problem;         // why it could not be opened or set, when not opened
  std::vector<uint8_t> bytes;  // at most a few hundred
};
[[nodiscard]] LineSample ListenToLine(const std::string& path, uint32_t baud, uint32_t ms);
// False for a pseudo-terminal, where the baud rate changes nothing.
[[nodiscard]] bool BaudRateMatters(const std::string& path);

// For network ports: empty when a TCP connection to `address` is accepted
// within `timeout_ms`, else the system's reason ("Connection refused").
[[nodiscard]] std::string TcpConnectProblem(const ::kelvor::platform::HostAddress& address, uint32_t timeout_ms);

}  // namespace platform
}  // namespace kelvor::cli
