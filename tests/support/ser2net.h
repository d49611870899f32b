// A real ser2net serving one serial device on 127.0.0.1, as raw TCP and as
// Telnet with the com port control option, each on a port of its own. The
// configuration is written into a temporary directory; ports are picked free.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "test_support.h"

namespace kelvor::test {

// A TCP port of 127.0.0.1 the kernel calls free right now (0 if it names
// none): nothing listens there until someone binds it again.
uint16_t FreePort();

class Ser2net {
 public:
  // Starts serving `device_path`; fails the test (fatally) when it cannot.
  Ser2net(const TempDir& dir, std::string device_path);
  ~Ser2net();
  Ser2net(const Ser2net&) = delete;
  Ser2net& operator=(const Ser2net&) = delete;

  // SIGKILL, as when the server or its host dies; reaps it.
  void Kill();
  // Starts again on the same TCP ports. True once both listen.
  bool Restart();

  std::string SocketUrl() const { return "socket://127.0.0.1:" + std::to_string(raw_port_); }
  std::string Rfc2217Url() const { return "rfc2217://127.0.0.1:" + std::to_string(telnet_port_); }
  // Where ser2net's own messages went.
  std::string Log() const;

 private:
  bool Start();
  void Stop(int signal);

  std::filesystem::path dir_;
  std::string device_path_;
  uint16_t raw_port_ = 0;
  uint16_t telnet_port_ = 0;
  pid_t pid_ = -1;
};

// The ser2net program, or empty when it is not installed.
std::string Ser2netProgram();

}  // namespace kelvor::test
