// The Telnet layer of remote ports (telnet::Client) with whatever a peer
// sends: data with doubled IAC, option negotiation, sub-negotiations and the
// com port control answers, cut into any pieces.
//
// Checks: the line's bytes come out as the peer's stream without its commands
// and with IAC un-doubled; no call writes beyond the bytes it was given; the
// pieces do not matter (one client fed the whole stream at once, another piece
// by piece while its queue is sent bit by bit, end the same); what the client
// queues is only whole commands, never more than the peer's negotiations
// call for, never agreeing to an option it does not want, within its bound.
// Then, on fresh clients: escaped data comes back unchanged with nothing to
// answer, and the com port settings the server confirms are the ones seen.
//
// Input: byte 0 bit 0 opens the client first; byte 1 the sizes of the pieces
// (low and high nibble in turn, plus one); bytes 2-9 a com port value; the
// rest is the peer's stream.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_support.h"
#include "platform/network/telnet.h"

namespace kelvor::fuzz {
namespace {

namespace telnet = platform::telnet;
using telnet::IAC;

// The peer's stream by the protocol's rules: its data, and how many option
// requests (WILL, WONT, DO, DONT) it holds.
struct Peer {
  std::vector<uint8_t> data;
  size_t negotiations = 0;
};

Peer ReadPeer(const uint8_t* bytes, size_t length) {
  enum { Data, Command, Option, Sub, SubCommand } state = Data;
  Peer peer;
  peer.data.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    const uint8_t b = bytes[i];
    switch (state) {
      case Data:
        if (b == IAC) state = Command; else peer.data.push_back(b);
        break;
      case Command:
        if (b == IAC) {
          peer.data.push_back(IAC);
          state = Data;
        } else if (b >= telnet::WILL && b <= telnet::DONT) {
          ++peer.negotiations;
          state = Option;
        } else {
          state = b == telnet::SB ? Sub : Data;
        }
        break;
      case Option: state = Data; break;
      case Sub: if (b == IAC) state = SubCommand; break;
      case SubCommand: state = b == IAC ? Sub : Data; break;
    }
  }
  return peer;
}

bool Wanted(uint8_t verb, uint8_t option) {
  if (option == telnet::OPTION_BINARY || option == telnet::OPTION_SUPPRESS_GO_AHEAD) return true;
  return verb == telnet::WILL && option == telnet::OPTION_COM_PORT;
}

// What a client queues: three-byte negotiations, or sub-negotiations with any
// IAC inside doubled; nothing else. Returns how many negotiations there are.
size_t CheckQueued(const std::vector<uint8_t>& q) {
  size_t negotiations = 0;
  size_t i = 0;
  while (i < q.size()) {
    FUZZ_CHECK(q[i] == IAC && i + 1 < q.size());
    const uint8_t verb = q[i + 1];
    if (verb >= telnet::WILL && verb <= telnet::DONT) {
      FUZZ_CHECK(i + 2 < q.size());
      // Agreeing (WILL, DO) only to what this side wants; refusing is always fine.
      if (verb == telnet::WILL || verb == telnet::DO) FUZZ_CHECK(Wanted(verb, q[i + 2]));
      ++negotiations;
      i += 3;
      continue;
    }
    FUZZ_CHECK(verb == telnet::SB);
    i += 2;
    for (;;) {
      FUZZ_CHECK(i < q.size());
      if (q[i] != IAC) {
        ++i;
        continue;
      }
      FUZZ_CHECK(i + 1 < q.size());
      if (q[i + 1] == telnet::SE) break;
      FUZZ_CHECK(q[i + 1] == IAC);
      i += 2;
    }
    i += 2;
  }
  return negotiations;
}

std::vector<uint8_t> Queued(const telnet::Client& client) {
  return {client.control(), client.control() + client.control_length()};
}

constexpr size_t kPieceMax = 16;

// Feeds `stream` in pieces; between pieces sends part of the queue, kept in `sent`.
std::vector<uint8_t> Feed(telnet::Client& client, const std::vector<uint8_t>& stream, uint8_t pieces,
                          std::vector<uint8_t>* sent) {
  // Each piece's output ends where the allocation ends, so that a write beyond is caught.
  const std::unique_ptr<uint8_t[]> room(new uint8_t[kPieceMax]);
  std::vector<uint8_t> data;
  data.reserve(stream.size());
  size_t at = 0;
  for (unsigned turn = 0; at < stream.size(); ++turn) {
    const size_t piece = std::min<size_t>(stream.size() - at, 1 + ((turn & 1 ? pieces >> 4 : pieces) & 15));
    uint8_t* out = room.get() + kPieceMax - piece;
    const size_t got = client.Receive(stream.data() + at, piece, out);
    FUZZ_CHECK(got <= piece);
    data.insert(data.end(), out, out + got);
    at += piece;
    FUZZ_CHECK(client.control_length() <= telnet::Client::kControlCapacity);
    if (sent && client.control_length() > 0) {
      const size_t count = std::min<size_t>(client.control_length(), 1 + turn % 5);
      const size_t before = client.control_length();
      sent->insert(sent->end(), client.control(), client.control() + count);
      client.Sent(count);
      FUZZ_CHECK(client.control_length() == before - count);
    }
  }
  return data;
}

void SameState(const telnet::Client& a, const telnet::Client& b) {
  const telnet::LineAnswers& x = a.line_answers();
  const telnet::LineAnswers& y = b.line_answers();
  FUZZ_CHECK(x.baud_seen == y.baud_seen && x.datasize_seen == y.datasize_seen && x.parity_seen == y.parity_seen &&
             x.stopsize_seen == y.stopsize_seen);
  FUZZ_CHECK(x.baud == y.baud && x.datasize == y.datasize && x.parity == y.parity && x.stopsize == y.stopsize);
  FUZZ_CHECK(a.purge_answered() == b.purge_answered());
  FUZZ_CHECK(a.com_port_refused() == b.com_port_refused() && a.com_port_accepted() == b.com_port_accepted());
}

std::vector<uint8_t> Escaped(const std::vector<uint8_t>& bytes, uint8_t pieces) {
  // As in Feed: the room given ends where the allocation ends.
  const std::unique_ptr<uint8_t[]> room(new uint8_t[2 + kPieceMax]);
  std::vector<uint8_t> out;
  out.reserve(2 * bytes.size());
  size_t at = 0;
  for (unsigned turn = 0; at < bytes.size(); ++turn) {
    // Room for at least one escaped byte, as the caller promises.
    const size_t capacity = 2 + ((turn & 1 ? pieces >> 4 : pieces) & 15);
    uint8_t* into = room.get() + 2 + kPieceMax - capacity;
    size_t consumed = 0;
    const size_t written = telnet::Client::Escape(bytes.data() + at, bytes.size() - at, into, capacity, consumed);
    FUZZ_CHECK(consumed > 0 && written <= capacity);
    size_t iacs = 0;
    for (size_t i = at; i < at + consumed; ++i) iacs += bytes[i] == IAC;
    FUZZ_CHECK(written == consumed + iacs);
    out.insert(out.end(), into, into + written);
    at += consumed;
  }
  return out;
}

// A com port control answer from the server: sub-command plus the offset, the value escaped.
void Answer(std::vector<uint8_t>& out, uint8_t subcommand, const uint8_t* value, size_t length) {
  const std::vector<uint8_t> head = {IAC, telnet::SB, telnet::OPTION_COM_PORT,
                                     static_cast<uint8_t>(subcommand + telnet::SERVER_REPLY_OFFSET)};
  out.insert(out.end(), head.begin(), head.end());
  const std::vector<uint8_t> escaped = Escaped({value, value + length}, 0xFF);
  out.insert(out.end(), escaped.begin(), escaped.end());
  out.push_back(IAC);
  out.push_back(telnet::SE);
}

}  // namespace
}  // namespace kelvor::fuzz

using namespace kelvor;
using namespace kelvor::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size < 10) return 0;
  const bool open = input[0] & 1;
  const uint8_t pieces = input[1];
  const uint8_t* value = input + 2;
  const std::vector<uint8_t> stream(input + 10, input + size);

  // Large (two 256-entry tables and the queue): on the heap.
  auto whole = std::make_unique<telnet::Client>();
  auto pieced = std::make_unique<telnet::Client>();
  if (open) {
    whole->Open();
    pieced->Open();
  }
  const size_t opening = whole->control_length();
  FUZZ_CHECK(CheckQueued(Queued(*whole)) == opening / 3);

  std::unique_ptr<uint8_t[]> out(new uint8_t[std::max<size_t>(stream.size(), 1)]);
  const size_t got = whole->Receive(stream.data(), stream.size(), out.get());
  const Peer peer = ReadPeer(stream.data(), stream.size());
  FUZZ_CHECK(got == peer.data.size() && std::equal(peer.data.begin(), peer.data.end(), out.get()));

  const std::vector<uint8_t> queued = Queued(*whole);
  FUZZ_CHECK(queued.size() <= telnet::Client::kControlCapacity);
  // At most one answer per request of the peer: two clients can never argue in a loop.
  FUZZ_CHECK(CheckQueued(queued) <= opening / 3 + peer.negotiations);

  std::vector<uint8_t> sent;
  sent.reserve(telnet::Client::kControlCapacity);
  const std::vector<uint8_t> data = Feed(*pieced, stream, pieces, &sent);
  FUZZ_CHECK(data == peer.data);
  SameState(*whole, *pieced);
  // A full queue drops what does not fit, at different moments for the two.
  if (queued.size() + 3 <= telnet::Client::kControlCapacity) {
    const std::vector<uint8_t> rest = Queued(*pieced);
    sent.insert(sent.end(), rest.begin(), rest.end());
    FUZZ_CHECK(sent == queued);
  }

  // The line's bytes escaped come back unchanged, and nothing is answered.
  telnet::Client echo;
  FUZZ_CHECK(Feed(echo, Escaped(stream, pieces), pieces, nullptr) == stream);
  FUZZ_CHECK(echo.control_length() == 0);

  // A com port command is one sub-negotiation with its value escaped.
  telnet::Client commands;
  const size_t length = input[0] >> 4 & 7;
  commands.ComPortCommand(static_cast<uint8_t>(input[0] >> 1 & 7), value, length);
  const std::vector<uint8_t> command = Queued(commands);
  FUZZ_CHECK(CheckQueued(command) == 0);
  FUZZ_CHECK(command.size() == 6 + length + static_cast<size_t>(std::count(value, value + length, IAC)));

  // The server's answers to the four settings and the purge, whatever the value.
  std::vector<uint8_t> answers;
  Answer(answers, telnet::COM_SET_BAUDRATE, value, 4);
  Answer(answers, telnet::COM_SET_DATASIZE, value + 4, 1);
  Answer(answers, telnet::COM_SET_PARITY, value + 5, 1);
  Answer(answers, telnet::COM_SET_STOPSIZE, value + 6, 1);
  Answer(answers, telnet::COM_PURGE_DATA, value + 7, 1);
  telnet::Client settings;
  FUZZ_CHECK(Feed(settings, answers, pieces, nullptr).empty());
  const telnet::LineAnswers& line = settings.line_answers();
  FUZZ_CHECK(line.Complete() && settings.purge_answered());
  FUZZ_CHECK(line.baud == (uint32_t{value[0]} << 24 | uint32_t{value[1]} << 16 | uint32_t{value[2]} << 8 | value[3]));
  FUZZ_CHECK(line.datasize == value[4] && line.parity == value[5] && line.stopsize == value[6]);
  return 0;
}
