#include "pty_device.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <system_error>

namespace kelvor::sim {
namespace {

// The longest the serving thread sleeps without looking at the stop flag.
constexpr int kIdlePollMs = 100;
// Replies nobody reads pile up in the slave's input queue; beyond this much
// waiting output the stale input is discarded so the device keeps answering.
constexpr size_t kStalledOutputMax = 64 * 1024;

[[noreturn]] void ThrowErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

std::string ReadLink(const std::string& path) {
  char target[PATH_MAX];
  const ssize_t length = ::readlink(path.c_str(), target, sizeof target - 1);
  if (length < 0) return {};
  return std::string(target, static_cast<size_t>(length));
}

}  // namespace

PtyDevice::PtyDevice(PtyOptions options) : device_(std::move(options.device)), wanted_link_(options.link_path) {
  try {
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) ThrowErrno("pipe2");
    wake_read_fd_ = wake[0];
    wake_write_fd_ = wake[1];
    if (!options.start_unplugged) Open();
  } catch (...) {
    Close();
    throw;
  }
}

void PtyDevice::Open() {
  try {
    master_fd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_fd_ < 0) ThrowErrno("posix_openpt");
    if (::grantpt(master_fd_) != 0) ThrowErrno("grantpt");
    if (::unlockpt(master_fd_) != 0) ThrowErrno("unlockpt");
    char name[PATH_MAX];
    if (const int error = ::ptsname_r(master_fd_, name, sizeof name); error != 0) {
      errno = error;
      ThrowErrno("ptsname_r");
    }
    slave_path_ = name;

    // A fresh pty echoes and rewrites line ends until told otherwise; make it
    // raw before any client can see it.
    slave_fd_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_fd_ < 0) ThrowErrno("open pty slave");
    termios tio{};
    if (::tcgetattr(slave_fd_, &tio) != 0) ThrowErrno("tcgetattr");
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    ::cfsetispeed(&tio, B115200);
    ::cfsetospeed(&tio, B115200);
    if (::tcsetattr(slave_fd_, TCSANOW, &tio) != 0) ThrowErrno("tcsetattr");

    const int flags = ::fcntl(master_fd_, F_GETFL);
    if (flags < 0 || ::fcntl(master_fd_, F_SETFL, flags | O_NONBLOCK) != 0) ThrowErrno("fcntl master");

    if (!wanted_link_.empty()) {
      // Named in the message: the caller's path is the one thing to fix.
      const std::string& link = wanted_link_;
      struct stat existing {};
      if (::lstat(link.c_str(), &existing) == 0) {
        if (!S_ISLNK(existing.st_mode)) {
          errno = EEXIST;
          ThrowErrno("link " + link + " exists and is not a symbolic link");
        }
        ::unlink(link.c_str());
      }
      if (::symlink(slave_path_.c_str(), link.c_str()) != 0) ThrowErrno("cannot make the link " + link);
      link_path_ = wanted_link_;
    }

    stop_.store(false);
    thread_ = std::thread([this] { Serve(); });
    plugged_ = true;
  } catch (...) {
    HangUp();
    throw;
  }
}

void PtyDevice::StopServing() {
  stop_.store(true);
  const char byte = 0;
  [[maybe_unused]] const ssize_t ignored = ::write(wake_write_fd_, &byte, 1);
  if (thread_.joinable()) thread_.join();
  // The wake byte is spent: the next serving thread starts from an empty pipe.
  char drain[16];
  while (::read(wake_read_fd_, drain, sizeof drain) > 0) {
  }
}

void PtyDevice::Unplug() {
  if (!plugged()) return;
  StopServing();
  HangUp();
  plugged_ = false;
}

void PtyDevice::Plug() {
  if (plugged()) return;
  StopServing();  // a device that left by itself (FaultKind::Unplug) still has its idle thread
  device_.PlugIn();
  Open();
}

PtyDevice::~PtyDevice() {
  StopServing();
  Close();
}

void PtyDevice::Close() {
  HangUp();
  for (int* fd : {&wake_read_fd_, &wake_write_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void PtyDevice::Serve() {
#ifdef __linux__
  // Paced bytes are due microseconds apart; the default 50 µs timer slack would
  // make every wake-up late by about that much.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
  std::vector<uint8_t> output;
  uint8_t buffer[4096];
  while (!stop_.load()) {
    // To the nanosecond: a paced line's bytes are due a fraction of a millisecond apart.
    auto wait = std::chrono::nanoseconds(std::chrono::milliseconds(kIdlePollMs));
    if (const auto due = device_.NextDue()) {
      wait = std::clamp<std::chrono::nanoseconds>(*due - SimClock::now(), std::chrono::nanoseconds(0), wait);
    }
    if (output.empty() && device_.endless()) wait = std::chrono::nanoseconds(0);
    const timespec timeout{static_cast<time_t>(wait.count() / 1'000'000'000),
                           static_cast<long>(wait.count() % 1'000'000'000)};
    pollfd fds[2] = {{master_fd_, static_cast<short>(POLLIN | (output.empty() ? 0 : POLLOUT)), 0},
                     {wake_read_fd_, POLLIN, 0}};
    if (::ppoll(fds, 2, &timeout, nullptr) < 0 && errno != EINTR) break;
    if (stop_.load()) break;

    if (fds[0].revents & POLLIN) {
      for (;;) {
        const ssize_t got = ::read(master_fd_, buffer, sizeof buffer);
        if (got <= 0) break;
        device_.Receive(buffer, static_cast<size_t>(got), SimClock::now());
      }
    }

    auto due = device_.TakeDue(SimClock::now());
    output.insert(output.end(), due.begin(), due.end());
    // Endless bytes only as fast as the client takes them, from a fixed buffer.
    if (output.empty()) output.assign(buffer, buffer + device_.TakeEndless(buffer, sizeof buffer));
    while (!output.empty()) {
      const ssize_t put = ::write(master_fd_, output.data(), output.size());
      if (put > 0) {
        output.erase(output.begin(), output.begin() + put);
        continue;
      }
      if (put < 0 && errno == EINTR) continue;
      if (output.size() > kStalledOutputMax) ::tcflush(slave_fd_, TCIFLUSH);
      break;
    }
    // A hang-up cannot come while slave_fd_ is open; should the master report
    // an error all the same, do not spin on it.
    if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) && !(fds[0].revents & POLLIN)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (device_.unplugged()) {
      HangUp();
      break;
    }
  }
  // Unplugged: nothing to serve until the end.
  while (!stop_.load()) {
    pollfd wake{wake_read_fd_, POLLIN, 0};
    ::poll(&wake, 1, kIdlePollMs);
  }
}

void PtyDevice::HangUp() {
  // As an adapter pulled out: its name goes, and the client's port hangs up
  // once both of our sides are closed. Only our own link: someone may have
  // replaced it meanwhile.
  if (!link_path_.empty() && ReadLink(link_path_) == slave_path_) ::unlink(link_path_.c_str());
  for (int* fd : {&slave_fd_, &master_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

}  // namespace kelvor::sim
