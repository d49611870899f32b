// What the updater needs from the operating system. Each platform has its own
// implementation under platform/, chosen in CMakeLists.txt.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kelvor::cli::platform {

// The port the library opens when KELVOR_MCU_PORT is unset or empty.
const char* DefaultPort();

// How --help names ports here: an example port, and the example pattern that
// names several (empty where --port takes no patterns).
const char* ExamplePort();
const char* ExamplePortPattern();

// A file's name as std::filesystem and the file streams take it. Names are
// UTF-8 throughout the program; Windows gets them in UTF-16.
[[nodiscard]] std::filesystem::path FilePath(const std::string& name);

// From now on the first Ctrl-C (or termination request, or hangup) only sets a
// flag the update checks between steps, and calls `on_first` (which must be
// safe in a signal handler); a second one ends the process at once. Writes to
// a closed pipe fail (EPIPE) instead of ending the process.
void CatchInterrupts(void (*on_first)() = nullptr);
[[nodiscard]] bool Interrupted();
// Counts as the first interrupt, for a run whose output went away.
void InterruptSelf();
// `text` (static, or null for none) is written to stderr by the first
// interrupt itself, at once, whatever the run is waiting for.
void NoticeOnFirstInterrupt(const char* text);
// What the last interrupt was, for messages: "Ctrl-C", "hangup (SIGHUP)", ...
[[nodiscard]] const char* InterruptName();

// For a run in this process: from now on the second interrupt no longer ends
// the process in the signal handler; a thread of its own calls `last_words`
// (which may write files, but must not wait for the run) and then ends the
// process as EndByInterrupt does. A third interrupt ends it at once.
// ForgetLastWords (before `last_words` goes out of scope) undoes it.
void TakeSecondInterruptWith(std::function<void()> last_words);
void ForgetLastWords();

// For a run over several ports: from now on the second Ctrl-C sets
// InterruptedAgain() instead of ending the process, so that the run can
// record each device where it is (its thread still inside a step) before
// EndByInterrupt(); a third one ends the process at once.
void TakeSecondInterrupt();
[[nodiscard]] bool InterruptedAgain();
// Ends the process as the last interruption would have ended it, after the
// cleanup of RemoveOnInterrupt.
[[noreturn]] void EndByInterrupt();

// True when stdout is a terminal or console, where a line can be redrawn in
// place with a carriage return.
bool StdoutIsLiveTerminal();

// True when stdin is a terminal or console that a person can answer a question on.
bool StdinIsTerminal();

// The width of stdout's terminal in columns; 0 when unknown.
int TerminalColumns();

// Empty when this process may read `file`, else why not (no trailing period).
[[nodiscard]] std::string ReadDenied(const std::string& file);

// Empty when `file` can be opened for writing as the trace and the record open
// it (created if missing, never through a symbolic link, never waiting for a
// FIFO's reader), else why not (no trailing period). Opens it to see, and
// removes it again if that created it.
[[nodiscard]] std::string WriteDenied(const std::string& file);

// Empty when `file` is a regular file (a link to one counts), else what it is
// ("a directory", "a FIFO", ...), so that it is refused before an open could
// wait on it.
[[nodiscard]] std::string NotRegularFile(const std::string& file);

// True when both name one existing file (the same inode: a hard link, "./A").
[[nodiscard]] bool SameFile(const std::string& a, const std::string& b);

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

// True when the device path a run had open is no longer there: the adapter
// was pulled out (or the other end of a pseudo-terminal closed).
[[nodiscard]] bool PortVanished(const std::string& path);

// Other processes that hold `path` open ("1234 (cat)"), where the system
// shows them; this process is left out.
[[nodiscard]] std::vector<std::string> PortReaders(const std::string& path);

// The same processes, each with its command line.
struct PortHolder {
  std::string pid;
  std::string name;     // its command name; empty when unreadable
  std::string command;  // its command line, arguments separated by spaces
};
[[nodiscard]] std::vector<PortHolder> PortHolders(const std::string& path);

// The port names a --port pattern ("/dev/ttyUSB*") matches, sorted; the
// value itself when it holds no pattern characters.
[[nodiscard]] std::vector<std::string> ExpandPortPattern(const std::string& pattern);

// This machine's name; empty when unknown.
[[nodiscard]] std::string HostName();

// Appends `line` to `path` (created 0644 if missing, never truncated, never
// through a symbolic link) under an exclusive lock on the file, so that runs
// sharing the file do not interleave. A line that does not fit whole (a full
// disk) is cut off again, so that the next one starts on a line of its own.
// False with `error` on failure.
[[nodiscard]] bool AppendLocked(const std::string& path, const std::string& line, std::string& error);

}  // namespace kelvor::cli::platform
