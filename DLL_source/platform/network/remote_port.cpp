#include "remote_port.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "telnet.h"

namespace kelvor::platform {
namespace {

constexpr uint32_t kConnectTimeoutMs = 3000;  // resolving aside: a host that does not answer
constexpr uint32_t kReadTimeoutMs = 600;      // one-byte read gives up after this
constexpr uint32_t kWriteTimeoutMs = 1500;    // a whole frame must be written within this
// The server answers the line settings within this, or the line counts as not set.
constexpr uint32_t kSettingsTimeoutMs = 1500;
constexpr uint32_t kLineBaud = 115200;
// Purging a raw socket drops what arrives until the line has been quiet this
// long, for at most kPurgeLimitMs.
constexpr uint32_t kPurgeQuietMs = 200;
constexpr uint32_t kPurgeLimitMs = 1000;

using Steady = std::chrono::steady_clock;

uint32_t MsLeft(Steady::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
  return left.count() > 0 ? static_cast<uint32_t>(left.count()) : 0;
}

class RemoteSerialPort final : public SerialPort {
 public:
  RemoteSerialPort(std::unique_ptr<TcpSocket> socket, bool telnet)
      : socket_(std::move(socket)), telnet_(telnet) {}

  // Over Telnet: negotiate, set 115200 8N1 with DTR and RTS off, and wait for
  // the server to confirm the four line settings. A raw socket has no line
  // to set: the server's own settings apply. Line bytes that come before the
  // confirmations are dropped as they arrive: they predate the connection
  // (Purge would drop them next anyway), and kept they would fill the buffer
  // and stop the reading of the confirmations behind them.
  bool ConfigureLine() override {
    if (gone_) return false;
    if (!telnet_) return true;
    {
      std::lock_guard<std::mutex> guard(codec_mutex_);
      telnet_client_.Open();
      const uint8_t baud[4] = {static_cast<uint8_t>(kLineBaud >> 24), static_cast<uint8_t>(kLineBaud >> 16),
                               static_cast<uint8_t>(kLineBaud >> 8), static_cast<uint8_t>(kLineBaud)};
      const uint8_t datasize = 8;
      telnet_client_.ForgetLineAnswers();
      telnet_client_.ComPortCommand(telnet::COM_SET_BAUDRATE, baud, sizeof baud);
      telnet_client_.ComPortCommand(telnet::COM_SET_DATASIZE, &datasize, 1);
      telnet_client_.ComPortCommand(telnet::COM_SET_PARITY, &telnet::PARITY_NONE, 1);
      telnet_client_.ComPortCommand(telnet::COM_SET_STOPSIZE, &telnet::STOPSIZE_1, 1);
      telnet_client_.ComPortCommand(telnet::COM_SET_CONTROL, &telnet::CONTROL_DTR_OFF, 1);
      telnet_client_.ComPortCommand(telnet::COM_SET_CONTROL, &telnet::CONTROL_RTS_OFF, 1);
    }
    if (!FlushControl()) return false;

    const auto deadline = Steady::now() + std::chrono::milliseconds(kSettingsTimeoutMs);
    for (;;) {
      {
        std::lock_guard<std::mutex> guard(codec_mutex_);
        if (telnet_client_.com_port_refused()) return false;
        const telnet::LineAnswers& line = telnet_client_.line_answers();
        if (line.Complete()) {
          return line.baud == kLineBaud && line.datasize == 8 && line.parity == telnet::PARITY_NONE &&
                 line.stopsize == telnet::STOPSIZE_1;
        }
      }
      const uint32_t left = MsLeft(deadline);
      if (left == 0 || !Pump(left)) return false;
      begin_ = end_ = 0;
    }
  }

  // The time-outs are this side's own.
  bool ConfigureTimeouts() override { return !gone_; }

  // What the server still holds from the device counts as queued input too,
  // and so does a reply still on its way to a request of an earlier
  // connection (cut off when the server went down): either would otherwise
  // decide the next identification. Over Telnet the server purges its own
  // buffers first and answers. Then, on both kinds, what arrives until the
  // line has been quiet for a moment is dropped: the device speaks only
  // when asked.
  void Purge() override {
    begin_ = end_ = 0;
    if (telnet_) {
      {
        std::lock_guard<std::mutex> guard(codec_mutex_);
        telnet_client_.ForgetPurgeAnswer();
        telnet_client_.ComPortCommand(telnet::COM_PURGE_DATA, &telnet::PURGE_BOTH, 1);
      }
      const auto deadline = Steady::now() + std::chrono::milliseconds(kWriteTimeoutMs);
      bool answered = false;
      while (!answered && FlushControl()) {
        const uint32_t left = MsLeft(deadline);
        if (left == 0 || !Pump(left)) break;
        begin_ = end_ = 0;
        std::lock_guard<std::mutex> guard(codec_mutex_);
        answered = telnet_client_.purge_answered();
      }
    }
    const auto deadline = Steady::now() + std::chrono::milliseconds(kPurgeLimitMs);
    auto quiet_since = Steady::now();
    for (;;) {
      const auto quiet_end = quiet_since + std::chrono::milliseconds(kPurgeQuietMs);
      const uint32_t left = MsLeft(std::min(deadline, quiet_end));
      if (left == 0 || !Pump(left)) break;
      if (end_ > begin_) quiet_since = Steady::now();
      begin_ = end_ = 0;
    }
    begin_ = end_ = 0;
  }

  bool WaitingInput(uint32_t& count) override {
    if (begin_ == end_) Pump(0);
    count = end_ - begin_;
    return true;
  }

  void WaitForInput(uint32_t max_ms) override {
    if (begin_ < end_) return;
    if (gone_) {
      // Nothing will arrive on a dropped connection: do not come back at once.
      std::this_thread::sleep_for(std::chrono::milliseconds(max_ms));
      return;
    }
    socket_->WaitReadable(max_ms);
  }

  ReadStatus ReadByte(uint8_t& byte) override {
    const auto deadline = Steady::now() + std::chrono::milliseconds(kReadTimeoutMs);
    for (;;) {
      if (begin_ < end_) {
        byte = data_[begin_++];
        return ReadStatus::Byte;
      }
      if (gone_) return ReadStatus::Failed;
      const uint32_t left = MsLeft(deadline);
      if (!Pump(left)) return ReadStatus::Failed;
      if (left == 0 && begin_ == end_) return ReadStatus::Empty;
    }
  }

  bool Write(const uint8_t* data, uint32_t length) override {
    if (gone_) return false;
    const auto deadline = Steady::now() + std::chrono::milliseconds(kWriteTimeoutMs);
    std::lock_guard<std::mutex> guard(send_mutex_);
    if (!telnet_) return SendAll(data, length, deadline);
    uint8_t escaped[2048];
    size_t done = 0;
    while (done < length) {
      size_t consumed = 0;
      const size_t count = telnet::Client::Escape(data + done, length - done, escaped, sizeof escaped, consumed);
      if (!SendAll(escaped, count, deadline)) return false;
      done += consumed;
    }
    return true;
  }

 private:
  // Takes what has arrived into the line's bytes, waiting up to `wait_ms`
  // for something when nothing has. False once the connection is gone.
  bool Pump(uint32_t wait_ms) {
    if (gone_) return false;
    if (begin_ == end_) begin_ = end_ = 0;
    if (begin_ > 0 && end_ == sizeof data_) {
      std::memmove(data_, data_ + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    const size_t room = std::min(sizeof data_ - end_, sizeof raw_);
    if (room == 0) return true;
    int64_t got = socket_->ReceiveSome(raw_, room);
    if (got == 0 && wait_ms > 0 && socket_->WaitReadable(wait_ms)) got = socket_->ReceiveSome(raw_, room);
    if (got < 0) {
      gone_ = true;
      return false;
    }
    if (got == 0) return true;
    if (!telnet_) {
      std::memcpy(data_ + end_, raw_, static_cast<size_t>(got));
      end_ += static_cast<uint32_t>(got);
      return true;
    }
    bool replies = false;
    {
      std::lock_guard<std::mutex> guard(codec_mutex_);
      end_ += static_cast<uint32_t>(telnet_client_.Receive(raw_, static_cast<size_t>(got), data_ + end_));
      replies = telnet_client_.control_length() > 0;
    }
    return !replies || FlushControl();
  }

  // Sends the Telnet replies and requests that are waiting.
  bool FlushControl() {
    uint8_t control[telnet::Client::kControlCapacity];
    size_t length = 0;
    {
      std::lock_guard<std::mutex> guard(codec_mutex_);
      length = telnet_client_.control_length();
      std::memcpy(control, telnet_client_.control(), length);
      telnet_client_.Sent(length);
    }
    if (length == 0) return !gone_;
    const auto deadline = Steady::now() + std::chrono::milliseconds(kWriteTimeoutMs);
    std::lock_guard<std::mutex> guard(send_mutex_);
    return SendAll(control, length, deadline);
  }

  bool SendAll(const uint8_t* bytes, size_t length, Steady::time_point deadline) {
    size_t sent = 0;
    while (sent < length) {
      const int64_t put = socket_->SendSome(bytes + sent, length - sent);
      if (put < 0) {
        gone_ = true;
        return false;
      }
      sent += static_cast<size_t>(put);
      if (sent == length) break;
      const uint32_t left = MsLeft(deadline);
      if (left == 0) return false;
      if (put == 0) socket_->WaitWritable(left);
    }
    return true;
  }

  std::unique_ptr<TcpSocket> socket_;
  const bool telnet_;
  std::atomic<bool> gone_{false};
  // The codec's state and queue; never held while sending, so that the
  // reading side is never kept waiting by a slow write.
  std::mutex codec_mutex_;
  telnet::Client telnet_client_;
  // Keeps a frame and a Telnet reply from interleaving on the wire.
  std::mutex send_mutex_;
  // The line's bytes received and not yet handed out: [begin_, end_). Only
  // the reading side touches them.
  uint8_t raw_[2048];
  uint8_t data_[4096];
  uint32_t begin_ = 0;
  uint32_t end_ = 0;
};

}  // namespace

std::unique_ptr<SerialPort> MakeRemoteSerialPort(std::unique_ptr<TcpSocket> socket, bool telnet) {
  if (!socket) return nullptr;
  return std::make_unique<RemoteSerialPort>(std::move(socket), telnet);
}

std::unique_ptr<SerialPort> OpenRemoteSerialPort(const PortName& name) {
  if (name.kind != PortKind::Socket && name.kind != PortKind::Rfc2217) return nullptr;
  return MakeRemoteSerialPort(ConnectTcp(name.host, name.tcp_port, kConnectTimeoutMs),
                              name.kind == PortKind::Rfc2217);
}

}  // namespace kelvor::platform
