// What the updater needs from the operating system. Each platform has its own
// implementation under platform/, chosen in CMakeLists.txt.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelvor::cli::platform {

// The port the library opens when KELVOR_MCU_PORT is unset or empty.
const char* DefaultPort();

// From now on the first Ctrl-C (or termination request) only sets a flag the
// update checks between steps; a second one ends the process at once.
void CatchInterrupts();
[[nodiscard]] bool Interrupted();

// Sets a variable in this process's environment, where the library reads it.
[[nodiscard]] bool SetEnvironment(const char* name, const std::string& value);

// True when stdout is a terminal that can redraw a line in place (carriage
// return and ESC [K). On Windows this turns on the console's escape sequences
// until the process ends; a console without them counts as no terminal.
bool StdoutIsLiveTerminal();

// The width of stdout's terminal in columns; 0 when unknown.
int TerminalColumns();

// Empty when this process may read `file`, else why not (no trailing period).
[[nodiscard]] std::string ReadDenied(const std::string& file);

// A new directory under the system's temporary directory that only this user
// can enter. Empty on failure, with `error` saying why.
[[nodiscard]] std::string MakePrivateTempDir(std::string& error);

// Creates `path`, which must not exist yet, readable and writable by this
// user only, holding `bytes`. False on failure, with `error` saying why.
[[nodiscard]] bool WritePrivateFile(const std::string& path, const std::vector<uint8_t>& bytes, std::string& error);

// Until ForgetOnInterrupt, an interruption that ends the process (Ctrl-C, a
// termination request, a second Ctrl-C during flash) first removes `file`
// and then the directory `dir`. One pair at a time.
void RemoveOnInterrupt(const std::string& file, const std::string& dir);
void ForgetOnInterrupt();

// Why a port could not be opened or configured, found by opening it the way
// the library does.
struct PortDiagnosis {
  std::string reason;
  bool choose_another_port = false;  // append how to pick another port
};
[[nodiscard]] PortDiagnosis DiagnosePort(const std::string& path);

}  // namespace kelvor::cli::platform
