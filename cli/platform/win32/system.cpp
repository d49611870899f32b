// Windows: console control events, the environment, the console and file access.
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "cli_platform.h"
#include "win32_error.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace kelvor::cli::platform {
namespace {

// Console control handlers run on a thread of their own.
std::atomic<bool> g_interrupted{false};

BOOL WINAPI OnConsoleControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  // FALSE passes a second one on to the default handler, which ends the process.
  return g_interrupted.exchange(true) ? FALSE : TRUE;
}

HANDLE g_console = INVALID_HANDLE_VALUE;
DWORD g_console_mode = 0;

void RestoreConsoleMode() { ::SetConsoleMode(g_console, g_console_mode); }

}  // namespace

const char* DefaultPort() { return "COM6"; }

void CatchInterrupts() { ::SetConsoleCtrlHandler(OnConsoleControl, TRUE); }

bool Interrupted() { return g_interrupted.load(); }

// _putenv_s updates both the C runtime's copy (getenv) and the process
// environment (GetEnvironmentVariableA, which the library reads).
bool SetEnvironment(const char* name, const std::string& value) {
  return ::_putenv_s(name, value.c_str()) == 0;
}

bool StdoutIsLiveTerminal() {
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (out == INVALID_HANDLE_VALUE || !::GetConsoleMode(out, &mode)) return false;
  if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
  // Consoles before Windows 10 refuse the flag: they get plain lines.
  if (!::SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) return false;
  // The console outlives this process; leave it as it was found.
  g_console = out;
  g_console_mode = mode;
  std::atexit(RestoreConsoleMode);
  return true;
}

int TerminalColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_OUTPUT_HANDLE), &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

// Access rights live in the file's security descriptor; opening it is the
// only reliable test. Sharing everything keeps this from disturbing others.
std::string ReadDenied(const std::string& file) {
  const HANDLE handle =
      ::CreateFileA(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return ErrorText(::GetLastError());
  ::CloseHandle(handle);
  return {};
}

}  // namespace kelvor::cli::platform
