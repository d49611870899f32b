// Windows: console control events, the console, file access, the host name
// and locked appends.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Kelvor_MCU_Update.h"
#include "cli_platform.h"
#include "utf16.h"
#include "win32_error.h"

namespace kelvor::cli::platform {
namespace {

// Console control handlers run on a thread of their own. Interruptions so far.
std::atomic<int> g_interrupts{0};
// A run over several ports takes the second one itself (TakeSecondInterrupt).
std::atomic<bool> g_take_second{false};

// Temporary files to remove before an interruption ends the process.
wchar_t g_remove_file[MAX_PATH + 1];
wchar_t g_remove_dir[MAX_PATH + 1];
std::atomic<bool> g_remove_armed{false};

void RemoveTemporaries() {
  if (!g_remove_armed.exchange(false)) return;
  ::DeleteFileW(g_remove_file);
  ::RemoveDirectoryW(g_remove_dir);
}

std::atomic<void (*)()> g_on_first_interrupt{nullptr};
std::atomic<const char*> g_first_notice{nullptr};

// What a second Ctrl-C of a run in this process says before it ends it.
std::mutex g_last_words_mutex;
std::function<void()> g_last_words;

BOOL WINAPI OnConsoleControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  // FALSE passes a second one on to the default handler, which ends the process.
  const int count = ++g_interrupts;
  if (count == 2 && g_take_second) return TRUE;  // the run records each device, then ends
  if (count > 1) {
    // This handler runs on a thread of its own: the last words may write files.
    std::unique_lock<std::mutex> lock(g_last_words_mutex, std::try_to_lock);
    if (lock.owns_lock() && g_last_words) {
      g_last_words();
      RemoveTemporaries();
      ::ExitProcess(STATUS_CONTROL_C_EXIT);
    }
    RemoveTemporaries();
    return FALSE;
  }
  if (void (*on_first)() = g_on_first_interrupt.load()) on_first();
  if (const char* notice = g_first_notice.load()) {
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), notice, static_cast<DWORD>(std::strlen(notice)), &written, nullptr);
  }
  return TRUE;
}

std::atomic<bool> g_catching{false};

// For commands that do not catch interruptions: clean up, then end as usual.
// Where they are caught, OnConsoleControl (called next) decides.
BOOL WINAPI RemoveThenEnd(DWORD) {
  if (!g_catching) RemoveTemporaries();
  return FALSE;
}

}  // namespace

const char* DefaultPort() { return "COM6"; }

const char* ExamplePort() { return "COM6"; }

// --port takes no patterns here: several ports are named one by one.
const char* ExamplePortPattern() { return ""; }

void CatchInterrupts(void (*on_first)()) {
  g_on_first_interrupt = on_first;
  g_catching = true;
  ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

bool Interrupted() { return g_interrupts.load() > 0; }

void InterruptSelf() {
  int none = 0;
  if (!g_interrupts.compare_exchange_strong(none, 1)) return;
  if (void (*on_first)() = g_on_first_interrupt.load()) on_first();
}

void NoticeOnFirstInterrupt(const char* text) { g_first_notice = text; }

// The console sends Ctrl-C and Ctrl-Break only; closing the window is not caught.
const char* InterruptName() { return "Ctrl-C"; }

void TakeSecondInterruptWith(std::function<void()> last_words) {
  std::lock_guard<std::mutex> guard(g_last_words_mutex);
  g_last_words = std::move(last_words);
}

void ForgetLastWords() {
  std::lock_guard<std::mutex> guard(g_last_words_mutex);
  g_last_words = nullptr;
}

void TakeSecondInterrupt() { g_take_second = true; }

bool InterruptedAgain() { return g_take_second && g_interrupts.load() >= 2; }

void EndByInterrupt() {
  RemoveTemporaries();
  ::ExitProcess(STATUS_CONTROL_C_EXIT);
}

std::filesystem::path FilePath(const std::string& name) { return Widen(name); }

// Any console redraws a line after a carriage return; escape sequences are
// not needed (progress.cpp pads with spaces instead).
bool StdinIsTerminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

bool StdoutIsLiveTerminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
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
      ::CreateFileW(Widen(file).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return ErrorText(::GetLastError());
  ::CloseHandle(handle);
  return {};
}

std::string WriteDenied(const std::string& file) {
  const DWORD attributes = ::GetFileAttributesW(Widen(file).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return "it is a symbolic link, which is never followed; name the file itself";
  }
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return "it is a directory";
  const HANDLE handle = ::CreateFileW(Widen(file).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return ErrorText(::GetLastError());
  const bool created = ::GetLastError() != ERROR_ALREADY_EXISTS;
  ::CloseHandle(handle);
  if (created) ::DeleteFileW(Widen(file).c_str());
  return {};
}

std::string NotRegularFile(const std::string& file) {
  const DWORD attributes = ::GetFileAttributesW(Widen(file).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return "a directory";
  return {};  // devices such as NUL are refused where the library opens the image
}

bool SameFile(const std::string& a, const std::string& b) {
  const auto identity = [](const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
    const HANDLE handle = ::CreateFileW(Widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    const bool known = ::GetFileInformationByHandle(handle, &info) != 0;
    ::CloseHandle(handle);
    return known;
  };
  BY_HANDLE_FILE_INFORMATION first{};
  BY_HANDLE_FILE_INFORMATION second{};
  return identity(a, first) && identity(b, second) && first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
         first.nFileIndexHigh == second.nFileIndexHigh && first.nFileIndexLow == second.nFileIndexLow;
}

std::string MakePrivateTempDir(std::string& error) {
  wchar_t base[MAX_PATH + 1];
  const DWORD length = ::GetTempPathW(MAX_PATH + 1, base);
  if (length == 0 || length > MAX_PATH) {
    error = ErrorText(::GetLastError());
    return {};
  }
  // The user's temporary directory is private to the user; a new directory
  // inherits that. The name only has to be new.
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[64];
    std::snprintf(name, sizeof name, "kelvor-mcu-update.%08lX%04X", ::GetCurrentProcessId(),
                  static_cast<unsigned>((::GetTickCount() + attempt * 7919) & 0xFFFF));
    const std::wstring path = base + Widen(name);
    if (::CreateDirectoryW(path.c_str(), nullptr)) return Narrow(path);
    if (::GetLastError() != ERROR_ALREADY_EXISTS) {
      error = ErrorText(::GetLastError());
      return {};
    }
  }
  error = "no free name";
  return {};
}

bool WritePrivateFile(const std::string& path, const std::vector<uint8_t>& bytes, std::string& error) {
  const HANDLE file =
      ::CreateFileW(Widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = ErrorText(::GetLastError());
    return false;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD put = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
    if (!::WriteFile(file, bytes.data() + done, chunk, &put, nullptr) || put == 0) {
      error = ErrorText(::GetLastError());
      ::CloseHandle(file);
      return false;
    }
    done += put;
  }
  ::CloseHandle(file);
  return true;
}

void RemoveOnInterrupt(const std::string& file, const std::string& dir) {
  const std::wstring wide_file = Widen(file);
  const std::wstring wide_dir = Widen(dir);
  if (wide_file.size() > MAX_PATH || wide_dir.size() > MAX_PATH) return;
  g_remove_armed = false;
  std::wmemcpy(g_remove_file, wide_file.c_str(), wide_file.size() + 1);
  std::wmemcpy(g_remove_dir, wide_dir.c_str(), wide_dir.size() + 1);
  g_remove_armed = true;
  static const bool installed = ::SetConsoleCtrlHandler(RemoveThenEnd, TRUE) != 0;
  (void)installed;
}

void ForgetOnInterrupt() { g_remove_armed = false; }

std::vector<std::string> ExpandPortPattern(const std::string& pattern) { return {pattern}; }

std::string HostName() {
  char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = sizeof name;
  return GetComputerNameA(name, &size) ? std::string(name, size) : std::string();
}

bool AppendLocked(const std::string& path, const std::string& line, std::string& error) {
  const HANDLE file = CreateFileW(Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = "cannot open it (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(file, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    CloseHandle(file);
    error = "it is a symbolic link, which is never followed";
    return false;
  }
  OVERLAPPED whole{};
  const bool locked = LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole) != 0;
  // Under the lock the end stays where it is until this line is written.
  LARGE_INTEGER line_start{};
  const LARGE_INTEGER zero{};
  const bool at_end = SetFilePointerEx(file, zero, &line_start, FILE_END) != 0;
  DWORD written = 0;
  const bool ok = at_end && WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) &&
                  written == line.size();
  if (!ok) {
    error = "write failed (error " + std::to_string(GetLastError()) + ")";
    // A partial line would have the next run's record glued onto it.
    if (written > 0 && SetFilePointerEx(file, line_start, nullptr, FILE_BEGIN) && SetEndOfFile(file)) {
      error += "; the partial line was removed";
    }
  }
  if (locked) UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &whole);
  CloseHandle(file);
  return ok;
}

}  // namespace kelvor::cli::platform
