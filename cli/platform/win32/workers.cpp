// Windows: a run over several ports is not available yet (its workers need
// a job object and an anonymous pipe); one port at a time works as before.
#include <windows.h>

#include <fstream>

#include "cli_platform.h"
#include "utf16.h"

namespace kelvor::cli::platform {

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

bool StartWorker(const std::vector<std::string>&, Worker&, std::string& error) {
  error = "several ports in one run are not supported on Windows yet";
  return false;
}

void StopWorker(const Worker&) {}

void KillWorker(const Worker&) {}

int ReapWorker(Worker&) { return -1; }

void ReadWorkers(const std::vector<Worker*>& workers, int, std::vector<std::string>& chunks,
                 std::vector<bool>& closed) {
  chunks.assign(workers.size(), {});
  closed.assign(workers.size(), true);
}

}  // namespace kelvor::cli::platform
