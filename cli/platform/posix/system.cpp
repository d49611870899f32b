// POSIX: signals, the environment, the terminal and file access.
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "cli_platform.h"
#include "port_name.h"

namespace kelvor::cli::platform {
namespace {

volatile std::sig_atomic_t g_interrupted = 0;

void OnInterrupt(int) { g_interrupted = 1; }

}  // namespace

const char* DefaultPort() { return POSIX_DEFAULT_PORT; }

void CatchInterrupts() {
  struct sigaction action{};
  action.sa_handler = OnInterrupt;
  action.sa_flags = SA_RESETHAND;  // the second signal gets the default action
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool Interrupted() { return g_interrupted != 0; }

bool SetEnvironment(const char* name, const std::string& value) {
  return ::setenv(name, value.c_str(), 1) == 0;
}

bool StdoutIsLiveTerminal() { return ::isatty(STDOUT_FILENO) != 0; }

int TerminalColumns() {
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0) return size.ws_col;
  return 0;
}

std::string ReadDenied(const std::string& file) {
  if (::access(file.c_str(), R_OK) == 0) return {};
  return std::strerror(errno);
}

}  // namespace kelvor::cli::platform
