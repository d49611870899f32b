// The serial ports of this machine that a user may mean: USB serial adapters,
// USB modems (ACM) and on-board UARTs that have a real port type. Each
// platform has its own under platform/<name>/port_list.cpp; the library uses
// the list to find a device, and the command line prints it.
#pragma once

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvor::platform {

struct PortInfo {
  std::string path;         // what to open: /dev/ttyUSB0, COM7
  std::string stable_name;  // a name that survives re-plugging (/dev/serial/by-id/...); empty if none
  std::string description;  // Windows: the friendly name; empty elsewhere
  std::string driver;       // ftdi_sio, cp210x, cdc_acm, serial8250, usbser ...
  bool usb = false;         // on USB; then the ids below are known
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
  std::string manufacturer;
  std::string product;
  std::string serial_number;
  int latency_timer_ms = -1;  // the adapter's latency timer; -1 where the driver has none
  bool busy = false;          // another program has it open
};

// Where the listing looks. Tests point these at a fixture tree.
struct PortListRoots {
  std::string sysfs = "/sys";
  std::string dev = "/dev";
  std::string proc = "/proc";  // open files of other programs, for `busy`
};

// Sorted by path, numbers in names compared by value (ttyUSB2 before ttyUSB10).
std::vector<PortInfo> ListPorts(const PortListRoots& roots = {});

// How long a USB adapter holds received bytes before passing them on: FTDI
// adapters wait 16 ms by default, and each reply of the update waits with them.
struct LatencyTimer {
  int ms = 0;
  std::string setting;  // where it is kept: the sysfs file (Linux), the driver's registry key (Windows)
  std::string driver;   // the adapter's driver (ftdi_sio, FTDIBUS); empty when unknown
};

// The latency timer of the adapter behind `port` (a path, a by-id link, a COM
// name); none for ports without one: on-board UARTs, adapters whose driver has
// no such setting, pseudo-terminals, network ports.
std::optional<LatencyTimer> AdapterLatencyTimer(const std::string& port, const PortListRoots& roots = {});

// The ports that `auto` probes: the USB serial ports of the listing (never
// an on-board port: probing sends bytes to whatever is attached), or with a
// pattern ("auto:GLOB") the serial devices whose paths match it. Name order.
std::vector<std::string> AutoPortCandidates(const std::string& pattern);

// Name order with numbers compared by value.
inline bool PortNameLess(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (std::isdigit(static_cast<unsigned char>(a[i])) && std::isdigit(static_cast<unsigned char>(b[j]))) {
      size_t ei = i, ej = j;
      while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
      while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
      const std::string na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
      const size_t za = na.find_first_not_of('0'), zb = nb.find_first_not_of('0');
      const std::string va = za == std::string::npos ? "" : na.substr(za);
      const std::string vb = zb == std::string::npos ? "" : nb.substr(zb);
      if (va.size() != vb.size()) return va.size() < vb.size();
      if (va != vb) return va < vb;
      i = ei;
      j = ej;
      continue;
    }
    if (a[i] != b[j]) return a[i] < b[j];
    ++i;
    ++j;
  }
  return a.size() - i < b.size() - j;
}

}  // namespace kelvor::platform
