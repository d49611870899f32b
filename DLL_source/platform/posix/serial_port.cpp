// POSIX serial port on termios. The descriptor stays non-blocking; the read and
// write time-outs are kept with poll(), so that a hung-up or stalled line can
// never hold a caller beyond them. One read() fetches every byte waiting into a
// small read-ahead buffer, from which ReadByte hands out one byte per call:
// a 512-byte reply costs a few system calls instead of two per byte.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "../../platform.h"
#include "low_latency.h"
#include "port_name.h"

namespace kelvor::platform {
namespace {

constexpr int kReadTimeoutMs = 600;    // one-byte read gives up after this
constexpr int kWriteTimeoutMs = 1500;  // a whole frame must be written within this

int ElapsedMs(const std::chrono::steady_clock::time_point& since) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - since)
                              .count());
}

class PosixSerialPort final : public SerialPort {
 public:
  explicit PosixSerialPort(int fd) : fd_(fd) {}
  ~PosixSerialPort() override {
    if (low_latency_set_) RestoreLowLatency(fd_);
    ::close(fd_);
  }

  bool ConfigureLine() override {
    termios tio{};
    if (::tcgetattr(fd_, &tio) != 0) return false;
    ::cfmakeraw(&tio);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    if (::cfsetispeed(&tio, B115200) != 0 || ::cfsetospeed(&tio, B115200) != 0) return false;
    if (::tcsetattr(fd_, TCSANOW, &tio) != 0) return false;
    // DTR and RTS off where the device has modem lines; a pseudo-terminal has
    // none and answers ENOTTY or EINVAL, which is fine.
    int lines = TIOCM_DTR | TIOCM_RTS;
    if (::ioctl(fd_, TIOCMBIC, &lines) != 0 && errno != ENOTTY && errno != EINVAL) return false;
    // Best effort, never a reason to fail: a driver without the request keeps its timer.
    if (!low_latency_set_) low_latency_set_ = RequestLowLatency(fd_);
    return true;
  }

  bool ConfigureTimeouts() override {
    termios tio{};
    if (::tcgetattr(fd_, &tio) != 0) return false;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = kReadTimeoutMs / 100;
    return ::tcsetattr(fd_, TCSANOW, &tio) == 0;
  }

  void Purge() override {
    ::tcflush(fd_, TCIOFLUSH);
    ahead_begin_ = ahead_end_ = 0;
  }

  // Bytes still to be handed out: the read-ahead's and the driver's. With the
  // read-ahead empty, a read() stands in for the queue query and usually
  // makes it needless: it has taken every byte the driver held.
  bool WaitingInput(uint32_t& count) override {
    bool driver_drained = false;
    if (ahead_begin_ == ahead_end_) {
      const ssize_t got = ::read(fd_, ahead_, sizeof ahead_);
      if (got > 0) {
        ahead_begin_ = 0;
        ahead_end_ = static_cast<uint32_t>(got);
        driver_drained = ahead_end_ < sizeof ahead_;
      } else if (got < 0 && errno == EAGAIN) {
        driver_drained = true;
      }
      // End of file or an error: the queue query below reports as before.
    }
    uint32_t driver = 0;
    if (!driver_drained) {
      int waiting = 0;
      if (::ioctl(fd_, FIONREAD, &waiting) != 0 || waiting < 0) return false;
      driver = static_cast<uint32_t>(waiting);
    }
    count = (ahead_end_ - ahead_begin_) + driver;
    return true;
  }

  void WaitForInput(uint32_t max_ms) override {
    pollfd pfd{fd_, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(max_ms));
    if (ready > 0 && (pfd.revents & POLLIN) == 0) {
      // Hung up or in error: nothing will arrive, so do not come back at once.
      std::this_thread::sleep_for(std::chrono::milliseconds(max_ms));
    }
  }

  ReadStatus ReadByte(uint8_t& byte) override {
    if (ahead_begin_ < ahead_end_) {
      byte = ahead_[ahead_begin_++];
      return ReadStatus::Byte;
    }
    // Read first and wait only when nothing is there: while a frame streams
    // in, its next bytes are usually waiting already.
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      const ssize_t got = ::read(fd_, ahead_, sizeof ahead_);
      if (got > 0) {
        ahead_begin_ = 1;
        ahead_end_ = static_cast<uint32_t>(got);
        byte = ahead_[0];
        return ReadStatus::Byte;
      }
      if (got < 0 && errno == EINTR) continue;
      // End of file or an error such as EIO: the line is gone.
      if (got == 0 || errno != EAGAIN) return ReadStatus::Failed;
      const int left = kReadTimeoutMs - ElapsedMs(start);
      if (left <= 0) return ReadStatus::Empty;
      pollfd pfd{fd_, POLLIN, 0};
      const int ready = ::poll(&pfd, 1, left);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return ReadStatus::Failed;
      }
      if (ready == 0) return ReadStatus::Empty;
    }
  }

  bool Write(const uint8_t* data, uint32_t length) override {
    const auto start = std::chrono::steady_clock::now();
    uint32_t sent = 0;
    while (sent < length) {
      const ssize_t put = ::write(fd_, data + sent, length - sent);
      if (put > 0) {
        sent += static_cast<uint32_t>(put);
        continue;
      }
      if (put < 0 && errno != EAGAIN && errno != EINTR) return false;
      const int left = kWriteTimeoutMs - ElapsedMs(start);
      if (left <= 0) return false;
      pollfd pfd{fd_, POLLOUT, 0};
      if (::poll(&pfd, 1, left) < 0 && errno != EINTR) return false;
      if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
    }
    return true;
  }

 private:
  int fd_;
  bool low_latency_set_ = false;  // by this port, so cleared again at close
  // Read-ahead: bytes [ahead_begin_, ahead_end_) are received and not yet handed
  // out. Only the reading side (the receiver thread, or a probe while no
  // receiver runs) and Purge touch it.
  uint8_t ahead_[1024];
  uint32_t ahead_begin_ = 0;
  uint32_t ahead_end_ = 0;
};

}  // namespace

// Both COM6 names stand for COM6's conventional name here; any other name is a path.
std::string ResolvePortName(const char* name) {
  return PosixDevicePath(name);
}

std::vector<std::string> PortNameForms(const std::string& name) { return {name}; }

std::unique_ptr<SerialPort> OpenSystemSerialPort(const char* name) {
  return OpenDevicePath(ResolvePortName(name));
}

std::unique_ptr<SerialPort> OpenDevicePath(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  // Exclusive: TIOCEXCL refuses later opens (root excepted), the advisory lock
  // refuses every cooperating opener, root included.
  if (!::isatty(fd) || ::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::ioctl(fd, TIOCEXCL) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return nullptr;
  }
  return std::make_unique<PosixSerialPort>(fd);
}

}  // namespace kelvor::platform
