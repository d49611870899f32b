// POSIX: signals, the environment, the terminal and file access.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "Kelvor_MCU_Update.h"
#include "cli_platform.h"
#include "port_name.h"

namespace kelvor::cli::platform {
namespace {

// Interruptions so far: 0, 1, or 2 once a second one was taken (TakeSecondInterrupt).
volatile std::sig_atomic_t g_interrupted = 0;
volatile std::sig_atomic_t g_take_second = 0;
volatile std::sig_atomic_t g_last_signal = SIGINT;
void (*volatile g_on_first_interrupt)() = nullptr;

// Temporary files to remove when a signal ends the process; the handlers
// may only use what is async-signal-safe, hence fixed buffers.
char g_remove_file[4096];
char g_remove_dir[4096];
volatile std::sig_atomic_t g_remove_armed = 0;

// Workers a second Ctrl-C kills with the tool; 0 marks a free slot.
constexpr int kMaxWorkers = 1024;
volatile pid_t g_workers[kMaxWorkers] = {};

void KillWorkers() {
  for (int i = 0; i < kMaxWorkers; ++i) {
    if (g_workers[i] > 0) ::kill(-g_workers[i], SIGKILL);
  }
}

void RemoveTemporaries() {
  if (!g_remove_armed) return;
  g_remove_armed = 0;
  ::unlink(g_remove_file);
  ::rmdir(g_remove_dir);
}

// Cleans up, then lets the signal end the process as it would have.
void EndBySignal(int signal) {
  KillWorkers();
  RemoveTemporaries();
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

void OnInterrupt(int signal) {
  g_last_signal = signal;
  if (g_interrupted == 1 && g_take_second) {
    // The workers end now; the run notices, records them and ends.
    g_interrupted = 2;
    KillWorkers();
    return;
  }
  if (g_interrupted) {
    EndBySignal(signal);  // the second one (or the third) ends the process at once
    return;
  }
  g_interrupted = 1;
  if (g_on_first_interrupt) g_on_first_interrupt();
}

}  // namespace

void TrackWorker(long id) {
  for (int i = 0; i < kMaxWorkers; ++i) {
    if (g_workers[i] == 0) {
      g_workers[i] = static_cast<pid_t>(id);
      return;
    }
  }
}

void UntrackWorker(long id) {
  for (int i = 0; i < kMaxWorkers; ++i) {
    if (g_workers[i] == static_cast<pid_t>(id)) g_workers[i] = 0;
  }
}

const char* DefaultPort() { return POSIX_DEFAULT_PORT; }

const char* ExamplePort() { return "/dev/ttyUSB0"; }

const char* ExamplePortPattern() { return "/dev/ttyUSB*"; }

void CatchInterrupts(void (*on_first)()) {
  g_on_first_interrupt = on_first;
  struct sigaction action{};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool Interrupted() { return g_interrupted != 0; }

void TakeSecondInterrupt() { g_take_second = 1; }

bool InterruptedAgain() { return g_interrupted == 2; }

void EndByInterrupt() {
  EndBySignal(g_last_signal);
  ::_exit(128 + g_last_signal);  // in case the signal is blocked
}

bool SetEnvironment(const char* name, const std::string& value) {
  return ::setenv(name, value.c_str(), 1) == 0;
}

bool StdoutIsLiveTerminal() { return ::isatty(STDOUT_FILENO) != 0; }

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
  g_remove_armed = 0;
  std::memcpy(g_remove_file, file.c_str(), file.size() + 1);
  std::memcpy(g_remove_dir, dir.c_str(), dir.size() + 1);
  g_remove_armed = 1;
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

void ForgetOnInterrupt() { g_remove_armed = 0; }

}  // namespace kelvor::cli::platform
