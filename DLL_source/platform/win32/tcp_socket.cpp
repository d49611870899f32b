// Winsock TCP socket for the remote serial ports: non-blocking, Nagle's delay
// off, waits through select(). While a socket is open the timer period is
// 1 ms, as for a COM port, so that the library's 1 ms pauses last 1 ms.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <mmsystem.h>

#include <chrono>
#include <climits>
#include <string>

#include "../host_lookup.h"
#include "../network/remote_port.h"

namespace kelvor::platform {
namespace {

// Splits milliseconds for select: 1500 gives tv_sec 1 and tv_usec 500000.
timeval Span(uint32_t ms) {
  timeval span{};
  span.tv_sec = static_cast<long>(ms / 1000);
  span.tv_usec = static_cast<long>((ms % 1000) * 1000);
  return span;
}

// Each open socket holds one Winsock start-up and one raised timer period.
class WinsockUse {
 public:
  // The start-up and the timer period are tracked separately, so the destructor undoes only what
  // succeeded.
  WinsockUse() {
    WSADATA data;
    started_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    timer_period_raised_ = timeBeginPeriod(1) == TIMERR_NOERROR;
  }
  ~WinsockUse() {
    if (timer_period_raised_) timeEndPeriod(1);
    if (started_) ::WSACleanup();
  }
  bool started() const { return started_; }

 private:
  bool started_ = false;
  bool timer_period_raised_ = false;
};

class Win32TcpSocket final : public TcpSocket {
 public:
  // The socket owns its WinsockUse, which keeps Winsock started and the 1 ms period raised for as
  // long as the socket lives.
  Win32TcpSocket(std::unique_ptr<WinsockUse> use, SOCKET socket) : use_(std::move(use)), socket_(socket) {}
  // The destructor body runs before `use_` is destroyed, so closesocket always comes before
  // WSACleanup.
  ~Win32TcpSocket() override { ::closesocket(socket_); }

  // Returns the number of bytes sent, 0 when the non-blocking socket would block, or -1 on any
  // other error. Lengths above INT_MAX are sent in part.
  int64_t SendSome(const uint8_t* data, size_t length) override {
    const int chunk = length > INT_MAX ? INT_MAX : static_cast<int>(length);
    const int put = ::send(socket_, reinterpret_cast<const char*>(data), chunk, 0);
    if (put != SOCKET_ERROR) return put;
    return ::WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
  }

  int64_t ReceiveSome(uint8_t* buffer, size_t capacity) override {
    const int chunk = capacity > INT_MAX ? INT_MAX : static_cast<int>(capacity);
    const int got = ::recv(socket_, reinterpret_cast<char*>(buffer), chunk, 0);
    if (got > 0) return got;
    // A zero return from recv means the peer closed the connection, which is reported like an
    // error.
    if (got == 0) return -1;  // the peer closed the connection
    return ::WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
  }

  bool WaitReadable(uint32_t ms) override { return Wait(false, ms); }
  bool WaitWritable(uint32_t ms) override { return Wait(true, ms); }

 private:
  bool Wait(bool write, uint32_t ms) {
    fd_set ready;
    fd_set failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(socket_, &ready);
    FD_SET(socket_, &failed);
    timeval span = Span(ms);
    // Winsock ignores the first argument. The socket is also put in the exception set, so a
    // failure ends the wait early.
    const int count = ::select(0, write ? nullptr : &ready, write ? &ready : nullptr, &failed, &span);
    // Any nonzero count counts as ready, including select's -1 error; only a time-out gives false.
    return count != 0;
  }

  std::unique_ptr<WinsockUse> use_;
  SOCKET socket_;
};

// Connects one address within `ms`; INVALID_SOCKET on failure.
SOCKET ConnectAddress(const HostAddress& address, uint32_t ms) {
  const SOCKET socket =
      ::WSASocketW(address.family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) return INVALID_SOCKET;
  u_long non_blocking = 1;
  // The socket is made non-blocking so connect returns at once and the wait can be bounded by
  // select.
  if (::ioctlsocket(socket, FIONBIO, &non_blocking) != 0) {
    ::closesocket(socket);
    return INVALID_SOCKET;
  }
  const auto* target = reinterpret_cast<const sockaddr*>(address.sockaddr.data());
  if (::connect(socket, target, static_cast<int>(address.sockaddr.size())) != 0) {
    // WSAEWOULDBLOCK means the connect is still in progress; any other error means this address
    // failed.
    if (::WSAGetLastError() != WSAEWOULDBLOCK) {
      ::closesocket(socket);
      return INVALID_SOCKET;
    }
    fd_set done;
    fd_set failed;
    FD_ZERO(&done);
    FD_ZERO(&failed);
    FD_SET(socket, &done);
    FD_SET(socket, &failed);
    timeval span = Span(ms);
    // A failed connect is reported through the exception set, so success requires exactly one
    // ready socket and that it is in the write set.
    if (::select(0, nullptr, &done, &failed, &span) != 1 || !FD_ISSET(socket, &done)) {
      ::closesocket(socket);
      return INVALID_SOCKET;
    }
  }
  // The option results are ignored; a socket without them still works.
  const BOOL on = TRUE;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  ::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on);
  return socket;
}

}  // namespace

std::unique_ptr<TcpSocket> ConnectTcp(const std::string& host, uint16_t port, uint32_t timeout_ms) {
  // Winsock is started before the lookup, so the lookup's own start-up only raises the count.
  auto use = std::make_unique<WinsockUse>();
  if (!use->started()) return nullptr;
  const HostLookup lookup = LookUpHost(host, port);
  // The deadline starts after the lookup and is shared by every address: with 3000 ms, a first
  // attempt that fails after 2000 ms leaves about 1000 ms for the next.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (const HostAddress& address : lookup.addresses) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const SOCKET socket = ConnectAddress(address, static_cast<uint32_t>(left.count()));
    if (socket != INVALID_SOCKET) return std::make_unique<Win32TcpSocket>(std::move(use), socket);
  }
  // When no address connects, `use` is destroyed here, which ends the timer period and cleans up
  // Winsock.
  return nullptr;
}

}  // namespace kelvor::platform
