// A small sysfs, /dev and /proc made in a temporary directory, for the port
// listing and what reads the same files: an FTDI adapter (ttyUSB0) with its
// latency timer at 16 ms and a by-id name, a CP210x (ttyUSB1), an ACM modem
// (ttyACM0) held open by another process, an on-board UART (ttyS0), and an
// 8250 node without a UART (ttyS1, port type 0), beside a virtual console
// that is no port at all. The device nodes are plain files.
#pragma once

#include <filesystem>
#include <string>

#include "port_list.h"
#include "test_support.h"

namespace kelvor::test {

class SysfsTree {
 public:
  SysfsTree();
  const std::filesystem::path& root() const { return dir_.path(); }
  const platform::PortListRoots& roots() const { return roots_; }
  // The path of `tty`'s node under the tree's /dev.
  std::string Dev(const std::string& tty) const { return roots_.dev + "/" + tty; }
  // Rewrites ttyUSB0's latency timer file.
  void SetLatencyTimer(const std::string& text) const;

 private:
  TempDir dir_;
  platform::PortListRoots roots_;
};

}  // namespace kelvor::test
