/*
 * Runs the ser2net program as a child process that serves one serial device on two free loopback
 * ports, one raw TCP and one Telnet with RFC 2217. Start writes a fresh configuration, forks and
 * execs the program with its output sent to a log, then polls the kernel's socket table until both
 * ports listen. Stop signals and reaps the child and leaves pid_ at -1. The constructor, Restart
 * and the destructor are built from these two calls.
 */
#include "ser2net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace kelvor::test {
namespace {

using namespace std::chrono_literals;

// Whether something listens on 127.0.0.1:`port`, from the kernel's table; a
// test connection would make ser2net open the device.
bool Listening(uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (local == wanted && state == "0A") return true;
  }
  return false;
}

}  // namespace

// Binds port 0 on loopback so the kernel picks a port, reads that port back and closes the socket;
// if any of these calls fails, the result stays 0.
uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  uint16_t port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}


std::string Ser2netProgram() {
  for (const char* candidate : {KELVOR_SER2NET, "/usr/sbin/ser2net", "/usr/bin/ser2net"}) {
    if (candidate[0] != '\0' && ::access(candidate, X_OK) == 0) return candidate;
  }
  return {};
}

Ser2net::Ser2net(const TempDir& dir, std::string device_path)
    : dir_(dir.path()), device_path_(std::move(device_path)) {
  if (Ser2netProgram().empty()) {
    ADD_FAILURE() << "ser2net is not installed (scripts/lib/deps.sh installs it)";
    return;
  }
  // Up to five port pairs are tried. Two calls can name the same port because each socket is
  // closed at once, so equal pairs are refused, and the child of a failed Start is killed before
  // the next try.
  for (int attempt = 0; attempt < 5; ++attempt) {
    raw_port_ = FreePort();
    telnet_port_ = FreePort();
    if (raw_port_ != 0 && telnet_port_ != 0 && raw_port_ != telnet_port_ && Start()) return;
    Stop(SIGKILL);
  }
  ADD_FAILURE() << "ser2net did not start:\n" << Log();
}

Ser2net::~Ser2net() { Stop(SIGTERM); }

void Ser2net::Kill() { Stop(SIGKILL); }

bool Ser2net::Restart() {
  Stop(SIGKILL);
  // The old listening sockets may take a moment to go.
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (Start()) return true;
    Stop(SIGKILL);
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

std::string Ser2net::Log() const {
  std::ifstream in(dir_ / "ser2net.log");
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool Ser2net::Start() {
  // The file is written anew on each Start from the same ports and device, which is how Restart
  // keeps its URLs.
  const std::filesystem::path config = dir_ / "ser2net.yaml";
  {
    std::ofstream out(config);
    // As the README sets it up: no character delay, no Nagle delay, so that
    // each reply leaves as soon as its last byte has come off the line.
    const std::string line = ",115200n81,local";
    const std::string options = "  options:\n    chardelay: false\n";
    out << "%YAML 1.1\n---\n"
        << "connection: &raw\n"
        << "  accepter: tcp(nodelay),127.0.0.1," << raw_port_ << "\n"
        << "  connector: serialdev," << device_path_ << line << "\n"
        << options
        << "connection: &telnet\n"
        << "  accepter: telnet(rfc2217),tcp(nodelay),127.0.0.1," << telnet_port_ << "\n"
        << "  connector: serialdev," << device_path_ << line << "\n"
        << options;
  }
  const std::string program = Ser2netProgram();
  const std::string config_path = config.string();
  const std::string pid_path = (dir_ / "ser2net.pid").string();
  const std::string log_path = (dir_ / "ser2net.log").string();
  // Foreground, no UUCP lock files, the pid file kept in the test's directory.
  const char* argv[] = {program.c_str(), "-n", "-u", "-c", config_path.c_str(), "-P", pid_path.c_str(), nullptr};
  // The child reads from /dev/null and writes stdout and stderr to the log that Log() reads;
  // PR_SET_PDEATHSIG kills it when the test process dies. A failing open ends it with exit code
  // 126 and a failing exec with 127.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int in = ::open("/dev/null", O_RDONLY);
    const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || log < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::execv(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  if (pid_ < 0) return false;
  // Polls up to 200 times at 25 ms, five seconds in all. A child that exits early is reaped and
  // pid_ is cleared, while a time-out leaves it running for the caller to stop.
  for (int i = 0; i < 200; ++i) {
    if (Listening(raw_port_) && Listening(telnet_port_)) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

// If the child has not exited within 200 polls of 10 ms, SIGKILL follows and the last wait blocks,
// so the child is reaped either way.
void Ser2net::Stop(int signal) {
  if (pid_ <= 0) return;
  ::kill(pid_, signal);
  int status = 0;
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace kelvor::test
