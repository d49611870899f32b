// Serial ports over the network, against a peer played here on a loopback
// socket: the port-name rule, the Telnet layer's byte handling (IAC doubling,
// commands inside the data, negotiation), the com port settings handshake,
// and a dropped connection, after which every call ends at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <thread>
#include <vector>

#include "host_lookup.h"
#include "platform.h"
#include "platform/network/remote_port.h"
#include "platform/network/telnet.h"
#include "port_name.h"
#include "test_support.h"

namespace kelvor {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
namespace tn = platform::telnet;

// ---- The port-name rule

struct NameCase {
  const char* text;
  PortKind kind;
  const char* host;
  uint16_t port;
};

TEST(PortName, RemoteNamesAreCheckedStrictly) {
  const NameCase cases[] = {
      {"/dev/ttyUSB0", PortKind::Device, "", 0},
      {"COM7", PortKind::Device, "", 0},
      {"/tmp/odd://name", PortKind::Device, "", 0},
      {"socket://127.0.0.1:2000", PortKind::Socket, "127.0.0.1", 2000},
      {"rfc2217://lab-bench-3.example.org:65535", PortKind::Rfc2217, "lab-bench-3.example.org", 65535},
      {"rfc2217://[::1]:7000", PortKind::Rfc2217, "::1", 7000},
      {"socket://[fe80::1:2]:1", PortKind::Socket, "fe80::1:2", 1},
      {"auto", PortKind::Auto, "", 0},
      {"auto:/dev/ttyUSB*", PortKind::Auto, "", 0},
      // Malformed: each must be refused, never reach the resolver.
      {"auto:", PortKind::Invalid, "", 0},
      {"telnet://host:23", PortKind::Invalid, "", 0},
      {"socket://host", PortKind::Invalid, "", 0},
      {"socket://host:0", PortKind::Invalid, "", 0},
      {"socket://host:65536", PortKind::Invalid, "", 0},
      {"socket://host:+80", PortKind::Invalid, "", 0},
      {"socket://host:080a", PortKind::Invalid, "", 0},
      {"socket://:2000", PortKind::Invalid, "", 0},
      {"socket://user@host:2000", PortKind::Invalid, "", 0},
      {"socket://host/path:2000", PortKind::Invalid, "", 0},
      {"socket://host:2000/", PortKind::Invalid, "", 0},
      {"socket://-host:2000", PortKind::Invalid, "", 0},
      {"socket://host-.lab:2000", PortKind::Invalid, "", 0},
      {"socket://a..b:2000", PortKind::Invalid, "", 0},
      {"socket://$(reboot):2000", PortKind::Invalid, "", 0},
      {"socket://host;rm:2000", PortKind::Invalid, "", 0},
      {"socket://[::1:2000", PortKind::Invalid, "", 0},
      {"socket://[]:2000", PortKind::Invalid, "", 0},
      {"socket://[g::1]:2000", PortKind::Invalid, "", 0},
      {"socket://::1:2000", PortKind::Invalid, "", 0},
  };
  for (const NameCase& c : cases) {
    const PortName name = ParsePortName(c.text);
    EXPECT_EQ(name.kind, c.kind) << c.text;
    EXPECT_EQ(name.host, c.host) << c.text;
    EXPECT_EQ(name.tcp_port, c.port) << c.text;
    EXPECT_EQ(name.problem.empty(), c.kind != PortKind::Invalid) << c.text;
  }
  EXPECT_EQ(ParsePortName("auto:/dev/pts/*").glob, "/dev/pts/*");
  EXPECT_EQ(ParsePortName(std::string("socket://") + std::string(250, 'a') + ":1").kind, PortKind::Invalid);
}

// One rule for hosts: a DNS name, a dotted quad, a bracketed IPv6 address.
// Numeric short forms, which the resolver would quietly turn into some other
// address, are refused by the parser: opening them never reaches a lookup.
// The resolver here is the test's own, so no name is ever really looked up.
TEST(PortName, HostFormsAreRefusedBeforeAnyLookup) {
  struct HostCase {
    const char* host;
    bool accepted;
  };
  const HostCase cases[] = {
      {"localhost", true},
      {"127.0.0.1", true},
      {"[::1]", true},
      {"ser2net.example", true},
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {"10.0.0.1x", true},  // a DNS name as far as the syntax goes; the resolver never reads it as an address
      {"127.1", false},
      {"2130706433", false},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"256.1.1.1", false},
      {"1.2.3.1000", false},
      {"0x7f.0.0.1", false},
      {"0X7F000001", false},
      {"127.0.0.0x1", false},
      {"01.2.3.4", false},  // leading zeros: the resolver reads 010 as octal 8
      {"09.1.1.1", false},
  };
  std::vector<std::string> looked_up;
  platform::SetHostResolver([&looked_up](const std::string& host, uint16_t) {
    looked_up.push_back(host);
    return platform::HostLookup{{}, "not looked up in tests"};
  });
  for (const HostCase& c : cases) {
    const std::string text = std::string("socket://") + c.host + ":2000";
    const PortName name = ParsePortName(text);
    EXPECT_EQ(name.kind == PortKind::Socket, c.accepted) << text << ": " << name.problem;
    EXPECT_EQ(name.kind == PortKind::Invalid, !c.accepted) << text;
    looked_up.clear();
    EXPECT_EQ(platform::OpenNamedPort(text), nullptr) << text;
    EXPECT_EQ(looked_up.size(), c.accepted ? 1u : 0u) << text;
  }
  platform::SetHostResolver({});
}

// ---- The Telnet layer as bytes

Bytes Decode(tn::Client& client, const std::vector<Bytes>& chunks) {
  Bytes data;
  for (const Bytes& chunk : chunks) {
    Bytes out(chunk.size());
    out.resize(client.Receive(chunk.data(), chunk.size(), out.data()));
    data.insert(data.end(), out.begin(), out.end());
  }
  return data;
}

Bytes Control(tn::Client& client) {
  Bytes sent(client.control(), client.control() + client.control_length());
  client.Sent(client.control_length());
  return sent;
}

struct DecodeCase {
  const char* what;
  std::vector<Bytes> chunks;
  Bytes data;
  Bytes replies;
};

TEST(TelnetClient, DecodesTheLineBytesWhereverCommandsAndSplitsFall) {
  const DecodeCase cases[] = {
      {"plain bytes", {{0x01, 0xF1, 0xF2}}, {0x01, 0xF1, 0xF2}, {}},
      {"a doubled IAC split over two reads", {{0x41, 0xFF}, {0xFF, 0x42}}, {0x41, 0xFF, 0x42}, {}},
      {"runs of 0xFF", {{0xFF, 0xFF, 0xFF}, {0xFF}}, {0xFF, 0xFF}, {}},
      {"NOP and a notice between data bytes",
       {{0x01, 0xFF, 0xF1, 0x02, 0xFF, 0xFA, 0x2C, 0x6B}, {0x00, 0xFF}, {0xF0, 0x03}}, {0x01, 0x02, 0x03}, {}},
      {"IAC IAC inside a sub-negotiation does not end it",
       {{0xFF, 0xFA, 0x2C, 0x65, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0, 0x04}}, {0x04}, {}},
      {"an unknown option is refused", {{0xFF, 0xFD, 0x18, 0x05}}, {0x05}, {0xFF, 0xFC, 0x18}},
      {"the server's echo is declined", {{0xFF, 0xFB}, {0x01}}, {}, {0xFF, 0xFE, 0x01}},
      {"answers to our own requests need no reply",
       {{0xFF, 0xFD, 0x00, 0xFF, 0xFB, 0x00, 0xFF, 0xFD, 0x2C, 0xFF, 0xFB, 0x03}}, {}, {}},
      {"a repeated acknowledgement still needs none", {{0xFF, 0xFD, 0x03, 0xFF, 0xFD, 0x03}}, {}, {}},
  };
  for (const DecodeCase& c : cases) {
    tn::Client client;
    client.Open();
    Control(client);
    EXPECT_EQ(Decode(client, c.chunks), c.data) << c.what;
    EXPECT_EQ(Control(client), c.replies) << c.what;
  }
}

TEST(TelnetClient, TakesTheServersLineAnswersAndNoticesARefusal) {
  tn::Client client;
  client.Open();
  Decode(client, {{0xFF, 0xFA, 0x2C, 0x65, 0x00, 0x01, 0xC2, 0x00, 0xFF, 0xF0},
                  {0xFF, 0xFA, 0x2C, 0x66, 0x08, 0xFF, 0xF0, 0xFF, 0xFA, 0x2C, 0x67, 0x01, 0xFF},
                  {0xF0, 0xFF, 0xFA, 0x2C, 0x68, 0x01, 0xFF, 0xF0}});
  const tn::LineAnswers& line = client.line_answers();
  ASSERT_TRUE(line.Complete());
  EXPECT_EQ(line.baud, 115200u);
  EXPECT_EQ(line.datasize, 8);
  EXPECT_EQ(line.parity, tn::PARITY_NONE);
  EXPECT_EQ(line.stopsize, tn::STOPSIZE_1);
  EXPECT_FALSE(client.com_port_refused());
  Decode(client, {{0xFF, 0xFE, 0x2C}});
  EXPECT_TRUE(client.com_port_refused());
}

TEST(TelnetClient, EscapeDoublesIacAndStopsWhereThePairWouldNotFit) {
  const Bytes line = {0x00, 0xFF, 0x7E, 0xFF};
  uint8_t out[8];
  size_t consumed = 0;
  size_t written = tn::Client::Escape(line.data(), line.size(), out, sizeof out, consumed);
  EXPECT_EQ(Bytes(out, out + written), (Bytes{0x00, 0xFF, 0xFF, 0x7E, 0xFF, 0xFF}));
  EXPECT_EQ(consumed, 4u);
  written = tn::Client::Escape(line.data(), line.size(), out, 2, consumed);
  EXPECT_EQ(Bytes(out, out + written), (Bytes{0x00}));
  EXPECT_EQ(consumed, 1u);
}

// ---- Against a peer on a loopback socket

class Peer {
 public:
  Peer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
  }
  ~Peer() {
    Close();
    ::close(listener_);
  }

  // Connects a socket to this peer and accepts the connection.
  std::unique_ptr<platform::TcpSocket> ConnectSocket() {
    auto socket = platform::ConnectTcp("127.0.0.1", port_, 2000);
    connection_ = ::accept(listener_, nullptr, nullptr);
    EXPECT_GE(connection_, 0);
    return socket;
  }
  std::unique_ptr<platform::SerialPort> Connect(bool telnet) {
    return platform::MakeRemoteSerialPort(ConnectSocket(), telnet);
  }

  void Send(const Bytes& bytes) {
    ASSERT_EQ(::send(connection_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

  // Everything received until `enough` says so, or what came within 5 s.
  Bytes ReceiveUntil(const std::function<bool(const Bytes&)>& enough) {
    const auto start = std::chrono::steady_clock::now();
    while (!enough(received_) && std::chrono::steady_clock::now() - start < 5s) {
      pollfd pfd{connection_, POLLIN, 0};
      if (::poll(&pfd, 1, 50) <= 0) continue;
      uint8_t buffer[4096];
      const ssize_t got = ::recv(connection_, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      received_.insert(received_.end(), buffer, buffer + got);
    }
    return received_;
  }
  void Forget() { received_.clear(); }

  void Close() {
    if (connection_ >= 0) ::close(connection_);
    connection_ = -1;
  }

 private:
  int listener_ = -1;
  int connection_ = -1;
  uint16_t port_ = 0;
  Bytes received_;
};

bool Contains(const Bytes& haystack, const Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

Bytes ReadAvailable(platform::SerialPort& port, size_t count) {
  Bytes got;
  uint8_t byte = 0;
  while (got.size() < count && port.ReadByte(byte) == platform::ReadStatus::Byte) got.push_back(byte);
  return got;
}

const Bytes kSetBaud = {0xFF, 0xFA, 0x2C, 0x01, 0x00, 0x01, 0xC2, 0x00, 0xFF, 0xF0};
const Bytes kSetDataSize = {0xFF, 0xFA, 0x2C, 0x02, 0x08, 0xFF, 0xF0};
const Bytes kSetParity = {0xFF, 0xFA, 0x2C, 0x03, 0x01, 0xFF, 0xF0};
const Bytes kSetStopSize = {0xFF, 0xFA, 0x2C, 0x04, 0x01, 0xFF, 0xF0};
const Bytes kDtrOff = {0xFF, 0xFA, 0x2C, 0x05, 0x09, 0xFF, 0xF0};
const Bytes kRtsOff = {0xFF, 0xFA, 0x2C, 0x05, 0x0C, 0xFF, 0xF0};
const Bytes kPurgeBoth = {0xFF, 0xFA, 0x2C, 0x0C, 0x03, 0xFF, 0xF0};

// The server's side of a successful settings handshake: the negotiation
// ser2net opens with, then `line_first` (line bytes), then the four answers,
// the baud rate's split in two.
void AnswerSettings(Peer& peer, const Bytes& line_first = {}) {
  peer.Send({0xFF, 0xFB, 0x03, 0xFF, 0xFD, 0x03, 0xFF, 0xFB, 0x01, 0xFF, 0xFD, 0x00, 0xFF, 0xFB, 0x00,
             0xFF, 0xFD, 0x2C});
  const Bytes asked = peer.ReceiveUntil([](const Bytes& b) { return Contains(b, kRtsOff); });
  for (const Bytes& command : {kSetBaud, kSetDataSize, kSetParity, kSetStopSize, kDtrOff, kRtsOff}) {
    EXPECT_TRUE(Contains(asked, command));
  }
  EXPECT_TRUE(Contains(asked, {0xFF, 0xFB, 0x2C}));  // the offer to control the com port
  if (!line_first.empty()) peer.Send(line_first);
  peer.Send({0xFF, 0xFA, 0x2C, 0x65, 0x00, 0x01});
  std::this_thread::sleep_for(20ms);
  peer.Send({0xC2, 0x00, 0xFF, 0xF0, 0xFF, 0xFA, 0x2C, 0x66, 0x08, 0xFF, 0xF0, 0xFF, 0xFA, 0x2C, 0x67, 0x01,
             0xFF, 0xF0, 0xFF, 0xFA, 0x2C, 0x6B, 0x00, 0xFF, 0xF0, 0xFF, 0xFA, 0x2C, 0x68, 0x01, 0xFF, 0xF0});
  // The server's echo is declined as soon as the port has read the offer.
  const Bytes declined = {0xFF, 0xFE, 0x01};
  EXPECT_TRUE(Contains(peer.ReceiveUntil([&](const Bytes& b) { return Contains(b, declined); }), declined));
}

class RemotePortTest : public ::testing::Test {
 protected:
  test::Watchdog watchdog_{60s, "remote port"};
  Peer peer_;
};

TEST_F(RemotePortTest, SetsTheLineThroughTheComPortOptionAndPurgesThroughIt) {
  auto port = peer_.Connect(true);
  ASSERT_TRUE(port);
  std::thread server([this] { AnswerSettings(peer_); });
  EXPECT_TRUE(port->ConfigureLine());
  server.join();
  EXPECT_TRUE(port->ConfigureTimeouts());
  peer_.Forget();
  // The server purges, answers, and a late reply of an earlier connection
  // follows: all of it is dropped; what comes after a quiet moment is new.
  std::thread purger([this] {
    EXPECT_TRUE(Contains(peer_.ReceiveUntil([](const Bytes& b) { return Contains(b, kPurgeBoth); }), kPurgeBoth));
    peer_.Send({0xF1, 0x03, 0x03, 0xFF, 0xFA, 0x2C, 0x70, 0x03, 0xFF, 0xF0, 0x04});
    std::this_thread::sleep_for(50ms);
    peer_.Send({0x01, 0xFE, 0xF2});
  });
  port->Purge();
  purger.join();
  uint32_t waiting = 1;
  ASSERT_TRUE(port->WaitingInput(waiting));
  EXPECT_EQ(waiting, 0u);
  peer_.Send({0x5A});
  EXPECT_EQ(ReadAvailable(*port, 1), Bytes{0x5A});
}

// Counts what a remote port asks of its socket.
class CountingSocket final : public platform::TcpSocket {
 public:
  CountingSocket(std::unique_ptr<platform::TcpSocket> socket, std::atomic<int>& calls)
      : socket_(std::move(socket)), calls_(calls) {}
  int64_t SendSome(const uint8_t* data, size_t length) override { return socket_->SendSome(data, length); }
  int64_t ReceiveSome(uint8_t* buffer, size_t capacity) override {
    ++calls_;
    return socket_->ReceiveSome(buffer, capacity);
  }
  bool WaitReadable(uint32_t ms) override {
    ++calls_;
    return socket_->WaitReadable(ms);
  }
  bool WaitWritable(uint32_t ms) override { return socket_->WaitWritable(ms); }

 private:
  std::unique_ptr<platform::TcpSocket> socket_;
  std::atomic<int>& calls_;
};

double ThreadCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Line data the server still held, more than the port buffers, ahead of the
// confirmations: the settings are still read, the stale bytes are dropped,
// and the wait reads and sleeps rather than spinning.
TEST_F(RemotePortTest, LineDataAheadOfTheConfirmationsIsDroppedWithoutSpinning) {
  std::atomic<int> socket_calls{0};
  auto port = platform::MakeRemoteSerialPort(std::make_unique<CountingSocket>(peer_.ConnectSocket(), socket_calls),
                                             true);
  ASSERT_TRUE(port);
  Bytes burst(5000);
  for (size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<uint8_t>(i % 0xFF);
  std::thread server([&] { AnswerSettings(peer_, burst); });
  const double cpu_start = ThreadCpuSeconds();
  EXPECT_TRUE(port->ConfigureLine());
  const double cpu = ThreadCpuSeconds() - cpu_start;
  server.join();
  // About one receive per 2 KiB and a wait between: a busy loop makes thousands.
  EXPECT_LT(socket_calls.load(), 200);
  EXPECT_LT(cpu, 1.0) << "seconds of CPU while negotiating";
  peer_.Send({0x5A});
  EXPECT_EQ(ReadAvailable(*port, 1), Bytes{0x5A}) << "bytes from before the settings were kept";
}

TEST_F(RemotePortTest, ALineTheServerCannotSetIsNotConfigured) {
  struct Case {
    const char* what;
    Bytes answer;
  };
  const Case cases[] = {
      {"com port control refused", {0xFF, 0xFE, 0x2C}},
      {"another baud rate", {0xFF, 0xFA, 0x2C, 0x65, 0x00, 0x00, 0x25, 0x80, 0xFF, 0xF0,
                             0xFF, 0xFA, 0x2C, 0x66, 0x08, 0xFF, 0xF0, 0xFF, 0xFA, 0x2C, 0x67, 0x01, 0xFF, 0xF0,
                             0xFF, 0xFA, 0x2C, 0x68, 0x01, 0xFF, 0xF0}},
      {"no answer at all", {}},
  };
  for (const Case& c : cases) {
    Peer peer;
    auto port = peer.Connect(true);
    ASSERT_TRUE(port);
    std::thread server([&] {
      peer.ReceiveUntil([](const Bytes& b) { return Contains(b, kRtsOff); });
      if (!c.answer.empty()) peer.Send(c.answer);
    });
    EXPECT_FALSE(port->ConfigureLine()) << c.what;
    server.join();
  }
}

TEST_F(RemotePortTest, TelnetDoublesFfOnTheWayOutAndUndoublesItOnTheWayIn) {
  auto port = peer_.Connect(true);
  std::thread server([this] { AnswerSettings(peer_); });
  ASSERT_TRUE(port->ConfigureLine());
  server.join();
  peer_.Forget();

  const Bytes frame = {0xF1, 0xFF, 0x00, 0xFF, 0xFF, 0xF2};
  ASSERT_TRUE(port->Write(frame.data(), static_cast<uint32_t>(frame.size())));
  const Bytes doubled = {0xF1, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xF2};
  EXPECT_EQ(peer_.ReceiveUntil([&](const Bytes& b) { return b.size() >= doubled.size(); }), doubled);

  // A reply with 0xFF in it, a NOP and a notice in the middle, in pieces.
  peer_.Send({0xF1, 0x03, 0xFF, 0xFF});
  peer_.Send({0xFF});
  peer_.Send({0xF1, 0xFF, 0xFA, 0x2C, 0x6B, 0x30, 0xFF, 0xF0, 0xFF, 0xFF, 0xF2});
  EXPECT_EQ(ReadAvailable(*port, 5), (Bytes{0xF1, 0x03, 0xFF, 0xFF, 0xF2}));
}

TEST_F(RemotePortTest, ARawSocketCarriesEveryByteAsItIs) {
  auto port = peer_.Connect(false);
  ASSERT_TRUE(port->ConfigureLine());
  // A reply the server still held from an earlier connection: purged.
  peer_.Send({0xF1, 0x03, 0x03, 0x04, 0x01, 0xFE, 0xF2});
  port->Purge();
  uint32_t left_over = 1;
  ASSERT_TRUE(port->WaitingInput(left_over));
  EXPECT_EQ(left_over, 0u);
  const Bytes frame = {0xF1, 0xFF, 0xFF, 0xFD, 0x2C, 0xF2};
  ASSERT_TRUE(port->Write(frame.data(), static_cast<uint32_t>(frame.size())));
  EXPECT_EQ(peer_.ReceiveUntil([&](const Bytes& b) { return b.size() >= frame.size(); }), frame);
  peer_.Send(frame);
  uint32_t waiting = 0;
  const auto start = std::chrono::steady_clock::now();
  while (waiting < frame.size() && std::chrono::steady_clock::now() - start < 5s) {
    port->WaitForInput(50);
    ASSERT_TRUE(port->WaitingInput(waiting));
  }
  EXPECT_EQ(waiting, frame.size());
  EXPECT_EQ(ReadAvailable(*port, frame.size()), frame);
  // Nothing more: a read gives up after its time-out, empty, not failed.
  uint8_t byte = 0;
  EXPECT_EQ(port->ReadByte(byte), platform::ReadStatus::Empty);
}

// An unplugged adapter: once the peer has gone, reads and writes fail at once,
// and the idle wait waits its span instead of returning at once for ever.
TEST_F(RemotePortTest, ADroppedConnectionEndsEveryCallPromptly) {
  for (bool telnet : {false, true}) {
    Peer peer;
    auto port = peer.Connect(telnet);
    ASSERT_TRUE(port);
    peer.Send({0x42});
    peer.Close();
    uint8_t byte = 0;
    EXPECT_EQ(port->ReadByte(byte), platform::ReadStatus::Byte);  // what came first is still delivered
    EXPECT_EQ(byte, 0x42);
    EXPECT_EQ(port->ReadByte(byte), platform::ReadStatus::Failed);
    const uint8_t frame[] = {0xF1, 0x03, 0x02, 0x03, 0xD2, 0xF2};
    EXPECT_FALSE(port->Write(frame, sizeof frame));
    uint32_t waiting = 1;
    EXPECT_TRUE(port->WaitingInput(waiting));
    EXPECT_EQ(waiting, 0u);
    EXPECT_FALSE(port->ConfigureLine());
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) port->WaitForInput(20);
    EXPECT_GE(test::ElapsedMs(start), 190) << "the idle wait must not return at once on a dropped connection";
  }
}

TEST_F(RemotePortTest, NobodyListeningMeansNoPort) {
  const PortName name = ParsePortName("socket://127.0.0.1:1");
  EXPECT_EQ(platform::OpenRemoteSerialPort(name), nullptr);
}

// Loopback names the system resolves without asking anyone; the addresses
// carry the port.
TEST(HostLookup, LoopbackNamesHaveAddresses) {
  for (const char* host : {"127.0.0.1", "::1", "localhost"}) {
    const platform::HostLookup lookup = platform::LookUpHost(host, 2000);
    ASSERT_FALSE(lookup.addresses.empty()) << host << ": " << lookup.problem;
    for (const platform::HostAddress& address : lookup.addresses) {
      ASSERT_GE(address.sockaddr.size(), sizeof(sockaddr_in)) << host;
      EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in*>(address.sockaddr.data())->sin_port), 2000) << host;
    }
  }
}

}  // namespace
}  // namespace kelvor
