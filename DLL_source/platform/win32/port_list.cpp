// Windows: the ports class of SetupAPI, present devices only. The COM name
// comes from the device's registry key; USB ids and the serial number from
// the hardware and instance ids (USB\VID_0403&PID_6001\A50285BI). Ports
// outside that class (virtual ports, Wine's) are only in the system's list of
// serial ports, HKLM\HARDWARE\DEVICEMAP\SERIALCOMM, which is merged in.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <devguid.h>
#include <setupapi.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "../port_list.h"

namespace kelvor::platform {
namespace {

// Reads one device property into a fixed buffer, holding back one byte so the text always ends in
// a NUL; on any failure, including a value too long for the buffer, it gives an empty string.
std::string Property(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property) {
  char buffer[1024] = {};
  DWORD type = 0;
  if (!::SetupDiGetDeviceRegistryPropertyA(set, &device, property, &type, reinterpret_cast<BYTE*>(buffer),
                                           sizeof buffer - 1, nullptr)) {
    return {};
  }
  return buffer;  // the first string of a multi-string
}

// The COM name comes from the PortName value of the device's own registry key; a missing key, a
// failed read or a value that is not REG_SZ gives an empty name.
std::string PortNameOf(HDEVINFO set, SP_DEVINFO_DATA& device) {
  const HKEY key = ::SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
  if (key == INVALID_HANDLE_VALUE) return {};
  char name[256] = {};
  DWORD size = sizeof name - 1;
  DWORD type = 0;
  const bool ok = ::RegQueryValueExA(key, "PortName", nullptr, &type, reinterpret_cast<BYTE*>(name), &size) ==
                      ERROR_SUCCESS &&
                  type == REG_SZ;
  ::RegCloseKey(key);
  return ok ? name : "";
}

// The four hex digits after `tag` ("VID_", "PID_"), or -1.
int IdAfter(const std::string& id, const char* tag) {
  // The tag is four characters and the digits four more, so eight characters must follow `at`. For
  // USB\VID_0403&PID_6001 and "VID_": at is 4, digits is "0403", giving 0x403 (1027).
  const size_t at = id.find(tag);
  if (at == std::string::npos || at + 8 > id.size()) return -1;
  char* end = nullptr;
  const std::string digits = id.substr(at + 4, 4);
  const long value = std::strtol(digits.c_str(), &end, 16);
  // All four characters must be consumed as hex; otherwise the id counts as absent.
  return end == digits.c_str() + 4 ? static_cast<int>(value) : -1;
}

// `*` any run of characters, `?` one character, case-insensitive as COM names are.
bool Matches(const char* pattern, const char* text) {
  // Recursive wildcard match: for "COM*" against "com12", the letters match case-insensitively,
  // then '*' consumes "12" and both strings end together.
  if (*pattern == '\0') return *text == '\0';
  // The '*' first tries matching nothing, then swallows one text character and tries again.
  if (*pattern == '*') return Matches(pattern + 1, text) || (*text != '\0' && Matches(pattern, text + 1));
  if (*text == '\0') return false;
  if (*pattern != '?' && std::toupper(static_cast<unsigned char>(*pattern)) !=
                             std::toupper(static_cast<unsigned char>(*text))) {
    return false;
  }
  return Matches(pattern + 1, text + 1);
}

// Case-insensitive equality, so "com3" and "COM3" name the same port when lists are merged and
// FTDI keys are searched.
bool SameComName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

std::vector<std::string> SubKeys(HKEY key) {
  std::vector<std::string> names;
  char name[256];
  // Enumerates until the first index that does not succeed, which ends the list.
  for (DWORD index = 0;; ++index) {
    DWORD size = sizeof name;
    if (::RegEnumKeyExA(key, index, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    // On return `size` holds the name's length without its NUL.
    names.emplace_back(name, size);
  }
  return names;
}

std::string StringValue(HKEY key, const char* value) {
  // One byte is held back so the text stays NUL-terminated even when the stored value lacks a NUL.
  char text[256] = {};
  DWORD size = sizeof text - 1;
  DWORD type = 0;
  const LONG status = ::RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
  return status == ERROR_SUCCESS && type == REG_SZ ? text : "";
}

std::optional<DWORD> DwordValue(HKEY key, const char* value) {
  DWORD number = 0;
  DWORD size = sizeof number;
  DWORD type = 0;
  const LONG status = ::RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<BYTE*>(&number), &size);
  if (status != ERROR_SUCCESS || type != REG_DWORD) return std::nullopt;
  return number;
}

// The FTDI driver keeps each adapter's settings, its COM name among them,
// under its own bus key: FTDIBUS\<device id>\<instance>\Device Parameters.
constexpr char kFtdiBusKey[] = "SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS";

// The ports of HKLM\HARDWARE\DEVICEMAP\SERIALCOMM: one value per port, named
// after the kernel's device (\Device\Serial0), holding the COM name.
std::vector<PortInfo> SystemComPorts() {
  std::vector<PortInfo> ports;
  HKEY key = nullptr;
  if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return ports;
  }
  for (DWORD index = 0;; ++index) {
    char device[256];
    DWORD device_size = sizeof device;
    char com[256] = {};
    DWORD com_size = sizeof com - 1;
    DWORD type = 0;
    const LONG status = ::RegEnumValueA(key, index, device, &device_size, nullptr, &type,
                                        reinterpret_cast<BYTE*>(com), &com_size);
    // A name or value too large for the buffers is skipped; the index still advances, so
    // enumeration goes on with the next value.
    if (status == ERROR_MORE_DATA) continue;
    if (status != ERROR_SUCCESS) break;
    // Values that are not strings, or whose string is empty, carry no COM name and are ignored.
    if (type != REG_SZ || com[0] == '\0') continue;
    PortInfo port;
    port.path = com;
    // With no SetupAPI details available, the kernel device name serves as the description.
    port.description = std::string(device, device_size);
    ports.push_back(std::move(port));
  }
  ::RegCloseKey(key);
  return ports;
}

// The ports class's present devices, with what SetupAPI knows of each.
std::vector<PortInfo> ClassPorts() {
  std::vector<PortInfo> ports;
  const HDEVINFO set = ::SetupDiGetClassDevsA(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return ports;
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  for (DWORD index = 0; ::SetupDiEnumDeviceInfo(set, index, &device); ++index) {
    PortInfo port;
    port.path = PortNameOf(set, device);
    // Only devices whose PortName starts with "COM" are kept.
    if (port.path.rfind("COM", 0) != 0) continue;  // printer ports and the like
    port.description = Property(set, device, SPDRP_FRIENDLYNAME);
    port.driver = Property(set, device, SPDRP_SERVICE);
    port.manufacturer = Property(set, device, SPDRP_MFG);
    port.product = Property(set, device, SPDRP_DEVICEDESC);
    const std::string hardware = Property(set, device, SPDRP_HARDWAREID);
    const int vendor = IdAfter(hardware, "VID_");
    const int product = IdAfter(hardware, "PID_");
    // A port counts as USB only when both a vendor id and a product id were found in its hardware
    // id.
    if (vendor >= 0 && product >= 0) {
      port.usb = true;
      port.vendor_id = static_cast<uint16_t>(vendor);
      port.product_id = static_cast<uint16_t>(product);
    }
    char instance[512] = {};
    if (::SetupDiGetDeviceInstanceIdA(set, &device, instance, sizeof instance, nullptr)) {
      const std::string id = instance;
      const size_t slash = id.rfind('\\');
      // A serial number the device reports; Windows makes up ids with '&' otherwise.
      if (port.usb && slash != std::string::npos && id.find('&', slash) == std::string::npos) {
        port.serial_number = id.substr(slash + 1);
      }
      // The full instance id is kept as the stable name, whether or not a serial number was found.
      port.stable_name = id;
    }
    ports.push_back(std::move(port));
  }
  ::SetupDiDestroyDeviceInfoList(set);
  return ports;
}

}  // namespace

// The roots argument is not used on Windows: the answer comes from the registry under FTDIBUS.
std::optional<LatencyTimer> AdapterLatencyTimer(const std::string& port, const PortListRoots& /*roots*/) {
  std::string name = port;
  // A device-namespace prefix is stripped, so "\\.\COM7" is compared as "COM7" against the stored
  // PortName.
  if (name.rfind("\\\\.\\", 0) == 0) name.erase(0, 4);
  if (name.empty()) return std::nullopt;
  HKEY bus = nullptr;
  if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, kFtdiBusKey, 0, KEY_READ, &bus) != ERROR_SUCCESS) return std::nullopt;
  std::optional<LatencyTimer> found;
  for (const std::string& device : SubKeys(bus)) {
    HKEY device_key = nullptr;
    if (::RegOpenKeyExA(bus, device.c_str(), 0, KEY_READ, &device_key) != ERROR_SUCCESS) continue;
    for (const std::string& instance : SubKeys(device_key)) {
      const std::string path = device + "\\" + instance + "\\Device Parameters";
      HKEY parameters = nullptr;
      // The path is opened relative to the bus key, because it already holds both the device and
      // the instance segments.
      if (::RegOpenKeyExA(bus, path.c_str(), 0, KEY_READ, &parameters) != ERROR_SUCCESS) continue;
      // A matching PortName without a LatencyTimer DWORD leaves `found` empty, so the search goes
      // on with later keys.
      if (SameComName(StringValue(parameters, "PortName"), name)) {
        if (const std::optional<DWORD> latency = DwordValue(parameters, "LatencyTimer")) {
          // The result carries the timer value, the full registry path it was read from, and the
          // driver name.
          found = LatencyTimer{static_cast<int>(*latency), std::string("HKLM\\") + kFtdiBusKey + "\\" + path,
                               "FTDIBUS"};
        }
      }
      ::RegCloseKey(parameters);
      // The first match ends both loops; each key opened on the way is closed before breaking out.
      if (found) break;
    }
    ::RegCloseKey(device_key);
    if (found) break;
  }
  ::RegCloseKey(bus);
  return found;
}

std::vector<PortInfo> ListPorts(const PortListRoots& /*roots*/) {
  // SetupAPI's ports come first, so when both sources name the same port, its richer entry is the
  // one kept.
  std::vector<PortInfo> ports = ClassPorts();
  for (PortInfo& system_port : SystemComPorts()) {
    const bool listed = std::any_of(ports.begin(), ports.end(), [&system_port](const PortInfo& port) {
      return SameComName(port.path, system_port.path);
    });
    // Only ports missing from the class list are added from SERIALCOMM, such as the virtual ports
    // that SetupAPI does not report.
    if (!listed) ports.push_back(std::move(system_port));
  }
  // The final order follows PortNameLess on the paths, whichever source each entry came from.
  std::sort(ports.begin(), ports.end(),
            [](const PortInfo& a, const PortInfo& b) { return PortNameLess(a.path, b.path); });
  return ports;
}

// An empty pattern picks every USB port; any other pattern is matched as a case-insensitive
// wildcard against the COM name.
std::vector<std::string> AutoPortCandidates(const std::string& pattern) {
  std::vector<std::string> paths;
  for (const PortInfo& port : ListPorts()) {
    if (pattern.empty() ? port.usb : Matches(pattern.c_str(), port.path.c_str())) paths.push_back(port.path);
  }
  return paths;
}

}  // namespace kelvor::platform
