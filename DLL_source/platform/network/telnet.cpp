/*
 * Implements the client side of Telnet as a byte-level state machine with no I/O. Receive
 * separates incoming bytes into line data and commands. Negotiate and SubNegotiation update the
 * option states and the server's recorded answers. Every reply or request is appended to a fixed
 * control queue, which the caller reads through control() and trims with Sent. Open and
 * ComPortCommand only queue bytes; nothing leaves until the caller sends the queue.
 */
#include "telnet.h"

#include <cstring>
#include <initializer_list>

namespace kelvor::platform::telnet {

// Any DO for an option outside this set is answered WONT.
bool Client::WantLocal(uint8_t option) {
  return option == OPTION_BINARY || option == OPTION_SUPPRESS_GO_AHEAD || option == OPTION_COM_PORT;
}

bool Client::WantRemote(uint8_t option) {
  return option == OPTION_BINARY || option == OPTION_SUPPRESS_GO_AHEAD;
}

// A message is either queued whole or not at all, so a command is never cut short on the wire.
void Client::Queue(const uint8_t* bytes, size_t length) {
  // Only a peer that floods us with requests can fill the queue; what does
  // not fit is dropped rather than letting it grow.
  if (length > kControlCapacity - control_length_) return;
  std::memcpy(control_ + control_length_, bytes, length);
  control_length_ += length;
}

// A count at or beyond the queue length empties the queue. Otherwise the unsent rest moves to the
// front, so control() always points at the next byte to send.
void Client::Sent(size_t count) {
  if (count >= control_length_) {
    control_length_ = 0;
    return;
  }
  std::memmove(control_, control_ + count, control_length_ - count);
  control_length_ -= count;
}

void Client::Open() {
  for (uint8_t option : {OPTION_BINARY, OPTION_SUPPRESS_GO_AHEAD, OPTION_COM_PORT}) {
    const uint8_t will[3] = {IAC, WILL, option};
    Queue(will, sizeof will);
    // Marking the option Asked lets the server's DO or WILL reply move it to Yes without a second
    // reply, because Negotiate answers only from No.
    local_[option] = State::Asked;
  }
  for (uint8_t option : {OPTION_BINARY, OPTION_SUPPRESS_GO_AHEAD}) {
    const uint8_t request[3] = {IAC, DO, option};
    Queue(request, sizeof request);
    remote_[option] = State::Asked;
  }
}

void Client::ComPortCommand(uint8_t subcommand, const uint8_t* value, size_t length) {
  // Four header bytes, at most 8 value bytes each possibly doubled, and the closing IAC SE: 4 + 16
  // + 2 = 22.
  uint8_t command[4 + 2 * 8 + 2];
  if (length > 8) return;
  size_t at = 0;
  command[at++] = IAC;
  command[at++] = SB;
  command[at++] = OPTION_COM_PORT;
  command[at++] = subcommand;
  size_t consumed = 0;
  // The capacity of 2 * length + 1 fits every value byte even when all of them are IAC, so all of
  // `value` is consumed.
  at += Escape(value, length, command + at, 2 * length + 1, consumed);
  command[at++] = IAC;
  command[at++] = SE;
  Queue(command, at);
}

// Stops before an IAC that would not fit whole, so a doubled IAC is never split. For example,
// bytes {1, 0xFF, 2} with capacity 3 give 1, 0xFF, 0xFF: 3 bytes written, 2 consumed.
size_t Client::Escape(const uint8_t* bytes, size_t length, uint8_t* out, size_t capacity,
                      size_t& consumed) {
  size_t written = 0;
  consumed = 0;
  while (consumed < length) {
    const uint8_t byte = bytes[consumed];
    const size_t need = byte == IAC ? 2 : 1;
    if (capacity - written < need) break;
    out[written++] = byte;
    if (byte == IAC) out[written++] = IAC;
    ++consumed;
  }
  return written;
}

// Each side of an option moves only on a request that changes it, and is
// answered at most once, so two peers can never argue in a loop. Options we
// do not know are refused.
void Client::Negotiate(uint8_t verb, uint8_t option) {
  auto reply = [this](uint8_t answer, uint8_t which) {
    const uint8_t bytes[3] = {IAC, answer, which};
    Queue(bytes, sizeof bytes);
  };
  // These are references, so the changes below persist in the option tables.
  State& local = local_[option];
  State& remote = remote_[option];
  switch (verb) {
    case DO:
      if (!WantLocal(option)) {
        reply(WONT, option);
      } else if (local != State::Yes) {
        // When the state is Asked, this DO answers our own WILL and needs no reply.
        if (local == State::No) reply(WILL, option);
        local = State::Yes;
      }
      break;
    case DONT:
      // Recorded so that the line setup can give up at once instead of waiting out its time-out.
      if (option == OPTION_COM_PORT) com_port_refused_ = true;
      if (local == State::Yes) reply(WONT, option);
      local = State::No;
      break;
    case WILL:
      if (!WantRemote(option)) {
        reply(DONT, option);
      } else if (remote != State::Yes) {
        if (remote == State::No) reply(DO, option);
        remote = State::Yes;
      }
      break;
    case WONT:
      if (remote == State::Yes) reply(DONT, option);
      remote = State::No;
      break;
    default:
      break;
  }
}

void Client::SubNegotiation() {
  // A usable reply needs at least the option, the subcommand and one value byte.
  if (sub_overflow_ || sub_length_ < 3 || sub_[0] != OPTION_COM_PORT) return;
  const uint8_t* value = sub_ + 2;
  switch (sub_[1]) {
    case COM_SET_BAUDRATE + SERVER_REPLY_OFFSET:
      // The baud needs four value bytes after the two header bytes. They are big-endian, so 00 01
      // C2 00 gives 115200.
      if (sub_length_ < 6) return;
      line_.baud = (uint32_t{value[0]} << 24) | (uint32_t{value[1]} << 16) |
                   (uint32_t{value[2]} << 8) | value[3];
      line_.baud_seen = true;
      break;
    case COM_SET_DATASIZE + SERVER_REPLY_OFFSET:
      line_.datasize = value[0];
      line_.datasize_seen = true;
      break;
    case COM_SET_PARITY + SERVER_REPLY_OFFSET:
      line_.parity = value[0];
      line_.parity_seen = true;
      break;
    case COM_SET_STOPSIZE + SERVER_REPLY_OFFSET:
      line_.stopsize = value[0];
      line_.stopsize_seen = true;
      break;
    case COM_PURGE_DATA + SERVER_REPLY_OFFSET:
      purge_answered_ = true;
      break;
    default:
      break;  // line and modem state notices, control answers
  }
}

size_t Client::Receive(const uint8_t* raw, size_t length, uint8_t* data) {
  size_t out = 0;
  // The parse state, verb and partial subnegotiation persist across calls. This lets a command
  // split between two reads resume where it stopped.
  for (size_t i = 0; i < length; ++i) {
    const uint8_t byte = raw[i];
    switch (parse_) {
      case Parse::Data:
        if (byte == IAC) {
          parse_ = Parse::Command;
        } else {
          data[out++] = byte;
        }
        break;
      case Parse::Command:
        // IAC IAC stands for a single 0xFF data byte.
        if (byte == IAC) {
          data[out++] = IAC;
          parse_ = Parse::Data;
        } else if (byte >= WILL && byte <= DONT) {
          verb_ = byte;
          parse_ = Parse::Option;
        } else if (byte == SB) {
          sub_length_ = 0;
          sub_overflow_ = false;
          parse_ = Parse::Sub;
        } else {
          parse_ = Parse::Data;  // NOP, go-ahead, data mark and the like
        }
        break;
      case Parse::Option:
        Negotiate(verb_, byte);
        parse_ = Parse::Data;
        break;
      case Parse::Sub:
        if (byte == IAC) {
          parse_ = Parse::SubCommand;
        } else if (sub_length_ < sizeof sub_) {
          sub_[sub_length_++] = byte;
        } else {
          // The extra bytes are dropped, and the flag makes SubNegotiation ignore the whole block
          // at SE.
          sub_overflow_ = true;
        }
        break;
      case Parse::SubCommand:
        if (byte == IAC) {
          // A doubled IAC inside a subnegotiation becomes one 0xFF value byte.
          if (sub_length_ < sizeof sub_) {
            sub_[sub_length_++] = IAC;
          } else {
            sub_overflow_ = true;
          }
          parse_ = Parse::Sub;
        } else {
          if (byte == SE) SubNegotiation();
          parse_ = Parse::Data;  // SE ends it; anything else abandons it
        }
        break;
    }
  }
  // Each raw byte adds at most one data byte, so `out` never exceeds `length`.
  return out;
}

}  // namespace kelvor::platform::telnet
