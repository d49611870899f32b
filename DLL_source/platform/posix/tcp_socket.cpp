// POSIX TCP socket for the remote serial ports: non-blocking, close-on-exec,
// Nagle's delay off (each request is one small write that must leave at once),
// and never a SIGPIPE when the peer has gone.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "../host_lookup.h"
#include "../network/remote_port.h"

namespace kelvor::platform {
namespace {

// Owns a connected non-blocking descriptor and closes it when destroyed. Send and receive return a
// count, 0 for "try again later" and -1 for a closed or failed connection. WaitReadable and
// WaitWritable pace the retries.
class PosixTcpSocket final : public TcpSocket {
 public:
  explicit PosixTcpSocket(int fd) : fd_(fd) {}
  ~PosixTcpSocket() override { ::close(fd_); }

  int64_t SendSome(const uint8_t* data, size_t length) override {
    for (;;) {
      const ssize_t put = ::send(fd_, data, length, MSG_NOSIGNAL);
      if (put >= 0) return put;
      if (errno == EINTR) continue;
      // EAGAIN means the send buffer is full. The caller gets 0 and should wait until the socket
      // is writable.
      return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
  }

  int64_t ReceiveSome(uint8_t* buffer, size_t capacity) override {
    for (;;) {
      const ssize_t got = ::recv(fd_, buffer, capacity, 0);
      if (got > 0) return got;
      // This is -1 rather than 0, because 0 must keep meaning only that nothing has arrived yet.
      if (got == 0) return -1;  // the peer closed the connection
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
  }

  bool WaitReadable(uint32_t ms) override { return Wait(POLLIN, ms); }
  bool WaitWritable(uint32_t ms) override { return Wait(POLLOUT, ms); }

 private:
  bool Wait(short events, uint32_t ms) {
    pollfd pfd{fd_, events, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(ms));
    // Also true on a poll error other than EINTR, so that the next send or receive reports the
    // failure. False on a time-out or an interruption.
    return ready > 0 || (ready < 0 && errno != EINTR);
  }

  int fd_;
};

// Connects one address within `ms`; the descriptor or -1.
int ConnectAddress(const HostAddress& address, int ms) {
  // The socket takes the address's own family, so IPv4 and IPv6 entries from the lookup each get a
  // matching socket.
  const int fd = ::socket(address.family, SOCK_STREAM, IPPROTO_TCP);
  if (fd < 0) return -1;
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    ::close(fd);
    return -1;
  }
  const auto* target = reinterpret_cast<const sockaddr*>(address.sockaddr.data());
  if (::connect(fd, target, static_cast<socklen_t>(address.sockaddr.size())) != 0) {
    // A non-blocking connect answers EINPROGRESS, and an interrupted one carries on in the
    // background. Both end in the poll for writability below.
    if (errno != EINPROGRESS && errno != EINTR) {
      ::close(fd);
      return -1;
    }
    pollfd pfd{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    // A poll result other than 1 covers both a time-out and a poll failure. SO_ERROR then tells
    // whether the connection itself succeeded.
    if (::poll(&pfd, 1, ms) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 ||
        error != 0) {
      ::close(fd);
      return -1;
    }
  }
  // The option results are not checked; the connection works either way. SO_KEEPALIVE lets the
  // kernel notice a peer that vanished without closing.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  return fd;
}

}  // namespace

// Tries the resolved addresses in order under one deadline set after the lookup. With 3000 ms and
// a first address failing after 2500 ms, the second gets about 500 ms. A failed lookup gives no
// addresses and so nullptr.
std::unique_ptr<TcpSocket> ConnectTcp(const std::string& host, uint16_t port, uint32_t timeout_ms) {
  const HostLookup lookup = LookUpHost(host, port);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (const HostAddress& address : lookup.addresses) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Once the deadline has passed, the remaining addresses are not tried.
    if (left.count() <= 0) break;
    const int fd = ConnectAddress(address, static_cast<int>(left.count()));
    if (fd >= 0) return std::make_unique<PosixTcpSocket>(fd);
  }
  return nullptr;
}

}  // namespace kelvor::platform
