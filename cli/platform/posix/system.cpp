// POSIX: signals, the terminal, file access, port patterns, the host name
// and locked appends.
#include <fcntl.h>
#include <glob.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "cli_platform.h"
#include "port_name.h"

namespace kelvor::cli::platform {
namespace {

// Lock-free atomics: the handlers read and write them on whichever thread the
// signal lands, and every device's thread of a run reads them.
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<const char*>::is_always_lock_free);

// Interruptions so far: 0, 1, or 2 once a second one was taken (TakeSecondInterrupt).
std::atomic<int> g_interrupted{0};
std::atomic<bool> g_take_second{false};
std::atomic<int> g_last_signal{SIGINT};
std::atomic<void (*)()> g_on_first_interrupt{nullptr};
// Written once by the first interrupt, before the run notices it (and
// whatever the run is blocked in): a notice of what happens next.
std::atomic<const char*> g_first_notice{nullptr};

// The second interrupt of a run in this process wakes the thread of
// TakeSecondInterruptWith through this pipe; -1 while none waits.
std::atomic<int> g_last_words_fd{-1};

// Temporary files to remove when a signal ends the process; the handlers
// may only use what is async-signal-safe, hence fixed buffers.
char g_remove_file[4096];
char g_remove_dir[4096];
std::atomic<bool> g_remove_armed{false};

void RemoveTemporaries() {
  if (!g_remove_armed.exchange(false)) return;
  ::unlink(g_remove_file);
  ::rmdir(g_remove_dir);
}

// Cleans up, then lets the signal end the process as it would have.
void EndBySignal(int signal) {
  RemoveTemporaries();
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

void OnInterrupt(int signal) {
  const int saved_errno = errno;  // the interrupted code may be about to read it
  g_last_signal = signal;
  const int last_words_fd = g_last_words_fd;
  if (g_interrupted == 1 && (g_take_second || last_words_fd >= 0)) {
    // The run notices (or the thread waiting for this wakes), records each
    // device where it is and ends.
    g_interrupted = 2;
    if (last_words_fd >= 0) {
      const char byte = 1;
      (void)!::write(last_words_fd, &byte, 1);
    }
    errno = saved_errno;
    return;
  }
  if (g_interrupted) {
    EndBySignal(signal);  // the second one (or the third) ends the process at once
    return;
  }
  g_interrupted = 1;
  if (void (*on_first)() = g_on_first_interrupt) on_first();
  if (const char* notice = g_first_notice) (void)!::write(STDERR_FILENO, notice, std::strlen(notice));
  errno = saved_errno;
}

// The thread that gives a run its last words after a second interrupt.
struct LastWords {
  std::mutex mutex;
  std::function<void()> words;  // empty once forgotten
  std::thread thread;
  int pipe_fds[2] = {-1, -1};  // never closed: a late signal may still write to it
};

LastWords& TheLastWords() {
  static LastWords* const last = new LastWords;  // never destroyed: its thread may outlive main
  return *last;
}

}  // namespace

const char* DefaultPort() { return POSIX_DEFAULT_PORT; }

const char* ExamplePort() { return "/dev/ttyUSB0"; }

const char* ExamplePortPattern() { return "/dev/ttyUSB*"; }

void CatchInterrupts(void (*on_first)()) {
  g_on_first_interrupt = on_first;
  struct sigaction action{};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  // A closed terminal or ssh session (SIGHUP) stops the run as Ctrl-C does.
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
  // Output that went away (EPIPE) and a file-size limit (EFBIG) become
  // failed writes the run handles, not a death in the middle of an erase.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
}

bool Interrupted() { return g_interrupted != 0; }

void InterruptSelf() {
  int none = 0;
  if (!g_interrupted.compare_exchange_strong(none, 1)) return;
  g_last_signal = SIGPIPE;  // for its name only: the run ends as an interrupted one
  if (void (*on_first)() = g_on_first_interrupt) on_first();
}

void NoticeOnFirstInterrupt(const char* text) { g_first_notice = text; }

const char* InterruptName() {
  switch (g_last_signal) {
    case SIGTERM: return "a termination request (SIGTERM)";
    case SIGHUP: return "a hangup (SIGHUP)";
    case SIGPIPE: return "output that went away (EPIPE)";
    default: return "Ctrl-C (SIGINT)";
  }
}

void TakeSecondInterruptWith(std::function<void()> last_words) {
  LastWords& last = TheLastWords();
  std::lock_guard<std::mutex> guard(last.mutex);
  if (last.thread.joinable() || ::pipe2(last.pipe_fds, O_CLOEXEC) != 0) return;
  last.words = std::move(last_words);
  last.thread = std::thread([&last] {
    char byte = 0;
    while (::read(last.pipe_fds[0], &byte, 1) < 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> guard(last.mutex);
    if (!last.words) return;  // forgotten: the run ends by itself
    last.words();
    EndByInterrupt();
  });
  g_last_words_fd = last.pipe_fds[1];
}

void ForgetLastWords() {
  LastWords& last = TheLastWords();
  {
    std::lock_guard<std::mutex> guard(last.mutex);
    if (!last.thread.joinable()) return;
    g_last_words_fd = -1;  // a second interrupt from now on ends the process at once
    last.words = nullptr;
    const char byte = 0;
    (void)!::write(last.pipe_fds[1], &byte, 1);
  }
  last.thread.join();
}

void TakeSecondInterrupt() { g_take_second = true; }

bool InterruptedAgain() { return g_interrupted == 2; }

void EndByInterrupt() {
  EndBySignal(g_last_signal);
  ::_exit(128 + g_last_signal);  // in case the signal is blocked
}

bool StdoutIsLiveTerminal() { return ::isatty(STDOUT_FILENO) != 0; }

bool StdinIsTerminal() { return ::isatty(STDIN_FILENO) != 0; }

int TerminalColumns() {
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0) return size.ws_col;
  return 0;
}

std::filesystem::path FilePath(const std::string& name) { return name; }

std::string ReadDenied(const std::string& file) {
  if (::access(file.c_str(), R_OK) == 0) return {};
  return std::strerror(errno);
}

std::string WriteDenied(const std::string& file) {
  constexpr int kFlags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  bool created = true;
  int fd = ::open(file.c_str(), kFlags | O_CREAT | O_EXCL, 0666);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = ::open(file.c_str(), kFlags);
  }
  if (fd < 0) {
    if (errno == ELOOP) return "it is a symbolic link, which is never followed; name the file itself";
    if (errno == EISDIR) return "it is a directory";
    if (errno == ENXIO) return "it is a FIFO that nobody reads";
    return std::strerror(errno);
  }
  ::close(fd);
  if (created) ::unlink(file.c_str());
  return {};
}

std::string NotRegularFile(const std::string& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0 || S_ISREG(info.st_mode)) return {};  // the open says why
  if (S_ISDIR(info.st_mode)) return "a directory";
  if (S_ISFIFO(info.st_mode)) return "a FIFO";
  if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) return "a device";
  if (S_ISSOCK(info.st_mode)) return "a socket";
  return "not a regular file";
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat first {};
  struct stat second {};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

std::string MakePrivateTempDir(std::string& error) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/kelvor-mcu-update.XXXXXX";
  // mkdtemp creates it with mode 0700.
  if (!::mkdtemp(pattern.data())) {
    error = std::strerror(errno);
    return {};
  }
  return pattern;
}

bool WritePrivateFile(const std::string& path, const std::vector<uint8_t>& bytes, std::string& error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      error = std::strerror(put < 0 ? errno : EIO);
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(put);
  }
  if (::close(fd) != 0) {
    error = std::strerror(errno);
    return false;
  }
  return true;
}

void RemoveOnInterrupt(const std::string& file, const std::string& dir) {
  if (file.size() >= sizeof g_remove_file || dir.size() >= sizeof g_remove_dir) return;
  g_remove_armed = false;
  std::memcpy(g_remove_file, file.c_str(), file.size() + 1);
  std::memcpy(g_remove_dir, dir.c_str(), dir.size() + 1);
  g_remove_armed = true;
  // Where a signal would end the process untouched, clean up first. A caught
  // Ctrl-C (flash) keeps its handler, which cleans up on the second one.
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current{};
    if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
    struct sigaction action{};
    action.sa_handler = EndBySignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
  }
}

void ForgetOnInterrupt() { g_remove_armed = false; }

std::vector<std::string> ExpandPortPattern(const std::string& pattern) {
  if (pattern.find_first_of("*?[") == std::string::npos) return {pattern};
  std::vector<std::string> found;
  glob_t matches{};
  if (::glob(pattern.c_str(), 0, nullptr, &matches) == 0) {
    for (size_t i = 0; i < matches.gl_pathc; ++i) found.emplace_back(matches.gl_pathv[i]);
  }
  ::globfree(&matches);
  return found;  // glob sorts
}

std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

bool AppendLocked(const std::string& path, const std::string& line, std::string& error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) {
    error = errno == ELOOP ? "it is a symbolic link, which is never followed" : std::strerror(errno);
    return false;
  }
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      error = std::string("cannot lock it: ") + std::strerror(errno);
      ::close(fd);
      return false;
    }
  }
  // Under the lock the end stays where it is until this line is written.
  struct stat info {};
  const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  const off_t line_start = regular ? info.st_size : 0;
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t put = ::write(fd, line.data() + done, line.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      error = put < 0 ? std::strerror(errno) : "nothing written";
      break;
    }
    done += static_cast<size_t>(put);
  }
  const bool whole = done == line.size();
  if (!whole) {
    // A partial line would have the next run's record glued onto it.
    if (done > 0 && !(regular && ::ftruncate(fd, line_start) == 0)) {
      error += " (" + std::to_string(done) + " of " + std::to_string(line.size()) +
               " bytes written; the partial line could not be removed)";
    } else if (done > 0) {
      error += " (the partial line was removed)";
    }
  }
  ::flock(fd, LOCK_UN);
  if (::close(fd) != 0 && whole) {
    error = std::strerror(errno);
    return false;
  }
  return whole;
}

}  // namespace kelvor::cli::platform
