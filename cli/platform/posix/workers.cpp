// POSIX: worker processes, port patterns, the host name and locked appends.
#include <fcntl.h>
#include <glob.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <climits>
#include <cstring>

#include "cli_platform.h"

namespace kelvor::cli::platform {
namespace {

std::string SelfExecutable() {
#if defined(__linux__)
  char path[PATH_MAX + 1] = {};
  const ssize_t n = ::readlink("/proc/self/exe", path, PATH_MAX);
  if (n > 0) return std::string(path, static_cast<size_t>(n));
#endif
  return {};
}

}  // namespace

// Kept in system.cpp, next to the interrupt handler that kills them.
void TrackWorker(long id);
void UntrackWorker(long id);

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

bool StartWorker(const std::vector<std::string>& args, Worker& worker, std::string& error) {
  const std::string self = SelfExecutable();
  if (self.empty()) {
    error = "cannot find this program's own file to start a worker";
    return false;
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return false;
  }
  // Built before fork: the child only makes async-signal-safe calls.
  std::vector<std::string> argv_text = args;
  argv_text.insert(argv_text.begin(), self);
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) {
    error = std::string("cannot start a worker: ") + std::strerror(errno);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return false;
  }
  if (pid == 0) {
    // A process group of its own: the terminal's Ctrl-C reaches the tool only,
    // which stops the workers in order.
    ::setpgid(0, 0);
#if defined(__linux__)
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
    if (::getppid() != parent) ::_exit(127);  // the tool ended before the line above
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0) ::_exit(127);
    ::dup2(null, STDIN_FILENO);
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ}) ::signal(signal, SIG_DFL);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also from this side, so that no signal finds it in ours
  ::close(pipe_fds[1]);
  worker.id = pid;
  worker.output = pipe_fds[0];
  TrackWorker(pid);
  return true;
}

void StopWorker(const Worker& worker) {
  if (worker.id > 0) ::kill(static_cast<pid_t>(worker.id), SIGINT);
}

void KillWorker(const Worker& worker) {
  // Not reaped yet, so the group's id cannot have been taken by another.
  if (worker.id > 0) ::kill(-static_cast<pid_t>(worker.id), SIGKILL);
}

int ReapWorker(Worker& worker) {
  if (worker.output >= 0) ::close(worker.output);
  worker.output = -1;
  if (worker.id <= 0) return -1;
  int status = 0;
  pid_t done = -1;
  do {
    done = ::waitpid(static_cast<pid_t>(worker.id), &status, 0);
  } while (done < 0 && errno == EINTR);
  UntrackWorker(worker.id);
  worker.id = -1;
  if (done < 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void ReadWorkers(const std::vector<Worker*>& workers, int timeout_ms, std::vector<std::string>& chunks,
                 std::vector<bool>& closed) {
  chunks.assign(workers.size(), {});
  closed.assign(workers.size(), false);
  std::vector<pollfd> fds;
  for (const Worker* worker : workers) fds.push_back({worker->output, POLLIN, 0});
  if (::poll(fds.data(), fds.size(), timeout_ms) <= 0) return;  // nothing, or an interrupt
  for (size_t i = 0; i < fds.size(); ++i) {
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buffer[16384];
    const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) {
      chunks[i].assign(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      closed[i] = true;
    }
  }
}

}  // namespace kelvor::cli::platform
