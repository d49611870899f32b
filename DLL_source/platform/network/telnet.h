// Telnet as a serial port shared over the network speaks it: the line's bytes
// with 0xFF (IAC) doubled, option negotiation, and the com port control option
// through which the client sets the line and purges the server's buffers.
// Pure byte handling, no I/O: the remote port feeds it what the socket gave
// and sends what it asks to send.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvor::platform::telnet {

inline constexpr uint8_t IAC = 255;
inline constexpr uint8_t DONT = 254;
inline constexpr uint8_t DO = 253;
inline constexpr uint8_t WONT = 252;
inline constexpr uint8_t WILL = 251;
inline constexpr uint8_t SB = 250;
inline constexpr uint8_t SE = 240;

inline constexpr uint8_t OPTION_BINARY = 0;
inline constexpr uint8_t OPTION_SUPPRESS_GO_AHEAD = 3;
inline constexpr uint8_t OPTION_COM_PORT = 44;

// Com port control sub-commands as the client sends them; the server's answer
// to each carries the same number plus SERVER_REPLY_OFFSET and the value set.
inline constexpr uint8_t COM_SET_BAUDRATE = 1;
inline constexpr uint8_t COM_SET_DATASIZE = 2;
inline constexpr uint8_t COM_SET_PARITY = 3;
inline constexpr uint8_t COM_SET_STOPSIZE = 4;
inline constexpr uint8_t COM_SET_CONTROL = 5;
inline constexpr uint8_t COM_PURGE_DATA = 12;
inline constexpr uint8_t SERVER_REPLY_OFFSET = 100;

inline constexpr uint8_t PARITY_NONE = 1;
inline constexpr uint8_t STOPSIZE_1 = 1;
inline constexpr uint8_t CONTROL_DTR_OFF = 9;
inline constexpr uint8_t CONTROL_RTS_OFF = 12;
inline constexpr uint8_t PURGE_BOTH = 3;

// The server's answers to the four line settings, as far as they have come.
struct LineAnswers {
  bool baud_seen = false, datasize_seen = false, parity_seen = false, stopsize_seen = false;
  uint32_t baud = 0;
  uint8_t datasize = 0, parity = 0, stopsize = 0;
  bool Complete() const { return baud_seen && datasize_seen && parity_seen && stopsize_seen; }
};

class Client {
 public:
  // Replies and requests waiting to be sent never exceed this.
  static constexpr size_t kControlCapacity = 4096;

  // Queues the opening: binary transmission and suppressed go-aheads in both
  // directions, and the offer to control the com port.
  void Open();

  // Queues one com port control command with its value (escaped as needed).
  void ComPortCommand(uint8_t subcommand, const uint8_t* value, size_t length);

  // Decodes `length` received bytes: the line's bytes go to `data` (which
  // must hold `length` bytes) and their count is returned; commands are
  // handled, and any reply they need is queued. A command may be split over
  // any number of calls.
  size_t Receive(const uint8_t* raw, size_t length, uint8_t* data);

  // Copies as much of `length` line bytes as fits into `out` (capacity at
  // least 2), IAC doubled; `consumed` tells how many were taken.
  static size_t Escape(const uint8_t* bytes, size_t length, uint8_t* out, size_t capacity,
                       size_t& consumed);

  // Bytes queued for sending; Sent drops the first `count` of them.
  const uint8_t* control() const { return control_; }
  size_t control_length() const { return control_length_; }
  void Sent(size_t count);

  const LineAnswers& line_answers() const { return line_; }
  void ForgetLineAnswers() { line_ = {}; }
  // Whether the server has answered a purge since ForgetPurgeAnswer.
  bool purge_answered() const { return purge_answered_; }
  void ForgetPurgeAnswer() { purge_answered_ = false; }
  // The server refused (DONT) or accepted (DO) the com port control option.
  bool com_port_refused() const { return com_port_refused_; }
  bool com_port_accepted() const { return local_[OPTION_COM_PORT] == State::Yes; }

 private:
  enum class State : uint8_t { No, Asked, Yes };
  enum class Parse : uint8_t { Data, Command, Option, Sub, SubCommand };

  void Queue(const uint8_t* bytes, size_t length);
  void Negotiate(uint8_t verb, uint8_t option);
  void SubNegotiation();
  static bool WantLocal(uint8_t option);
  static bool WantRemote(uint8_t option);

  State local_[256] = {};   // options this side performs (WILL/WONT)
  State remote_[256] = {};  // options the server performs (DO/DONT)
  Parse parse_ = Parse::Data;
  uint8_t verb_ = 0;
  uint8_t sub_[64] = {};
  size_t sub_length_ = 0;
  bool sub_overflow_ = false;
  LineAnswers line_;
  bool com_port_refused_ = false;
  bool purge_answered_ = false;
  uint8_t control_[kControlCapacity] = {};
  size_t control_length_ = 0;
};

}  // namespace kelvor::platform::telnet
