// A serial port shared over the network: socket://HOST:PORT carries the line's
// bytes as they are over TCP; rfc2217://HOST:PORT speaks Telnet with the com
// port control option, through which the line is set to 115200 8N1 and the
// server's buffers are purged. Both keep the local port's read and write
// time-outs. A connection that drops behaves like an unplugged adapter: reads
// and writes fail at once from then on, and the idle wait waits its span.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "../../platform.h"
#include "port_name.h"

namespace kelvor::platform {

// A connected TCP socket in non-blocking mode; each platform has its own.
class TcpSocket {
 public:
  virtual ~TcpSocket() = default;
  // What the system takes at once: the count, 0 when nothing fits now, -1
  // when the connection is gone.
  virtual int64_t SendSome(const uint8_t* data, size_t length) = 0;
  // What has arrived: the count, 0 when nothing waits, -1 when the
  // connection is closed by the peer or failed.
  virtual int64_t ReceiveSome(uint8_t* buffer, size_t capacity) = 0;
  // Waits at most `ms` until the socket can be read (or written). True when
  // it can, or when the connection has something to report (closed, failed).
  virtual bool WaitReadable(uint32_t ms) = 0;
  virtual bool WaitWritable(uint32_t ms) = 0;
};

// Looks `host` up (LookUpHost) and connects to the first address that
// answers within `timeout_ms` in all, with Nagle's delay off. Null on failure.
std::unique_ptr<TcpSocket> ConnectTcp(const std::string& host, uint16_t port, uint32_t timeout_ms);

// Connects to a Socket or Rfc2217 port name; null when the connection cannot
// be made. The Telnet negotiation runs in ConfigureLine.
std::unique_ptr<SerialPort> OpenRemoteSerialPort(const PortName& name);
// The same over a socket that is already connected (tests use a fake peer).
std::unique_ptr<SerialPort> MakeRemoteSerialPort(std::unique_ptr<TcpSocket> socket, bool telnet);

}  // namespace kelvor::platform
