// Linux: serial ports from sysfs. A tty is a port when it has a device behind
// it: USB serial (ttyUSB*) and ACM (ttyACM*) ports always, other drivers'
// ports (on-board UARTs) only when their port type is known, since the 8250
// driver makes a node for every UART it might have, present or not.
#include <dirent.h>
#include <glob.h>
#include <sys/stat.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>

#include "../port_list.h"

namespace kelvor::platform {
namespace {

std::string ReadLine(const std::string& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  return line;
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* handle = ::opendir(dir.c_str())) {
    while (const dirent* entry = ::readdir(handle)) {
      if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    }
    ::closedir(handle);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) ? resolved : "";
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string LinkTarget(const std::string& path) {
  char target[PATH_MAX];
  const ssize_t length = ::readlink(path.c_str(), target, sizeof target - 1);
  return length > 0 ? std::string(target, static_cast<size_t>(length)) : "";
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

uint16_t Hex16(const std::string& text) {
  return static_cast<uint16_t>(std::strtoul(text.c_str(), nullptr, 16));
}

// The USB device a tty belongs to: the nearest directory above its device
// that has the USB ids, within the sysfs tree.
std::string UsbDeviceDir(const std::string& device, const std::string& sysfs) {
  std::string dir = RealPath(device);
  const std::string top = RealPath(sysfs);
  for (int depth = 0; depth < 4 && !dir.empty() && dir.size() > top.size(); ++depth) {
    if (Exists(dir + "/idVendor") && Exists(dir + "/idProduct")) return dir;
    dir = dir.substr(0, dir.rfind('/'));
  }
  return "";
}

// The driver of a tty's device. Newer kernels put the serial core's own
// "port" and "ctrl" devices between an on-board UART and its driver.
std::string DriverOf(const std::string& device) {
  std::string dir = RealPath(device);
  for (int depth = 0; depth < 3 && !dir.empty(); ++depth) {
    const std::string driver = BaseName(LinkTarget(dir + "/driver"));
    if (!driver.empty() && driver != "port" && driver != "ctrl") return driver;
    dir = dir.substr(0, dir.rfind('/'));
  }
  return "";
}

// The by-id names, by the device name they point to.
std::vector<std::pair<std::string, std::string>> StableNames(const std::string& dev) {
  std::vector<std::pair<std::string, std::string>> names;
  const std::string dir = dev + "/serial/by-id";
  for (const std::string& entry : Entries(dir)) {
    const std::string target = LinkTarget(dir + "/" + entry);
    if (!target.empty()) names.emplace_back(BaseName(target), dir + "/" + entry);
  }
  return names;
}

// The device paths other processes hold open, from their descriptor links.
std::vector<std::string> HeldPaths(const std::string& proc) {
  std::vector<std::string> held;
  const std::string self = std::to_string(::getpid());
  for (const std::string& pid : Entries(proc)) {
    if (!std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; }) || pid == self) continue;
    const std::string fds = proc + "/" + pid + "/fd";
    for (const std::string& fd : Entries(fds)) {
      const std::string target = LinkTarget(fds + "/" + fd);
      if (target.rfind("/dev/", 0) == 0) held.push_back(target.substr(5));
    }
  }
  std::sort(held.begin(), held.end());
  return held;
}

}  // namespace

std::vector<PortInfo> ListPorts(const PortListRoots& roots) {
  std::vector<PortInfo> ports;
  const auto stable_names = StableNames(roots.dev);
  const auto held = HeldPaths(roots.proc);
  const std::string ttys = roots.sysfs + "/class/tty";
  for (const std::string& name : Entries(ttys)) {
    const std::string tty = ttys + "/" + name;
    const std::string device = tty + "/device";
    if (!Exists(device)) continue;  // virtual terminals, pseudo-terminals, the console
    PortInfo port;
    port.path = roots.dev + "/" + name;
    port.driver = DriverOf(device);
    const std::string usb = UsbDeviceDir(device, roots.sysfs);
    if (usb.empty()) {
      const std::string type = ReadLine(tty + "/type");
      if (type.empty() || type == "0") continue;  // no UART behind this node
    } else {
      port.usb = true;
      port.vendor_id = Hex16(ReadLine(usb + "/idVendor"));
      port.product_id = Hex16(ReadLine(usb + "/idProduct"));
      port.manufacturer = ReadLine(usb + "/manufacturer");
      port.product = ReadLine(usb + "/product");
      port.serial_number = ReadLine(usb + "/serial");
      const std::string latency = ReadLine(device + "/latency_timer");
      if (!latency.empty()) port.latency_timer_ms = std::atoi(latency.c_str());
    }
    for (const auto& [target, stable] : stable_names) {
      if (target == name) {
        port.stable_name = stable;
        break;
      }
    }
    port.busy = std::binary_search(held.begin(), held.end(), name);
    ports.push_back(std::move(port));
  }
  std::sort(ports.begin(), ports.end(),
            [](const PortInfo& a, const PortInfo& b) { return PortNameLess(a.path, b.path); });
  return ports;
}

std::optional<LatencyTimer> AdapterLatencyTimer(const std::string& port, const PortListRoots& roots) {
  // A by-id name is a link: the tty's own name is where it leads.
  const std::string real = RealPath(port);
  if (real.empty()) return std::nullopt;
  // The file the listing reads; for a USB serial port it is the same as
  // /sys/bus/usb-serial/devices/<tty>/latency_timer.
  const std::string device = roots.sysfs + "/class/tty/" + BaseName(real) + "/device";
  const std::string file = device + "/latency_timer";
  const std::string text = ReadLine(file);
  const bool number = !text.empty() && text.size() <= 6 &&
                      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!number) return std::nullopt;
  return LatencyTimer{std::atoi(text.c_str()), file, DriverOf(device)};
}

std::vector<std::string> AutoPortCandidates(const std::string& pattern) {
  std::vector<std::string> paths;
  if (pattern.empty()) {
    for (const PortInfo& port : ListPorts()) {
      if (port.usb) paths.push_back(port.path);
    }
    return paths;
  }
  glob_t matches{};
  if (::glob(pattern.c_str(), 0, nullptr, &matches) == 0) {
    for (size_t i = 0; i < matches.gl_pathc; ++i) {
      struct stat info{};
      if (::stat(matches.gl_pathv[i], &info) == 0 && S_ISCHR(info.st_mode)) paths.emplace_back(matches.gl_pathv[i]);
    }
  }
  ::globfree(&matches);
  std::sort(paths.begin(), paths.end(), PortNameLess);
  return paths;
}

}  // namespace kelvor::platform
