// ports: the machine's serial ports, one line each, or a JSON array.
#include <cstdio>
#include <iostream>

#include <nlohmann/json.hpp>

#include "cli_platform.h"
#include "commands.h"
#include "stages.h"
#include "port_list.h"

namespace kelvor::cli {
namespace {

std::string UsbId(const ::kelvor::platform::PortInfo& port) {
  char text[16];
  // Each ID is four lowercase hex digits: vendor 0x1a86 and product 0x7523 give "1a86:7523", 9
  // characters plus the NUL in a 16-byte buffer.
  std::snprintf(text, sizeof text, "%04x:%04x", port.vendor_id, port.product_id);
  return text;
}

// Empty texts become JSON null, so a consumer sees a missing value rather than "".
nlohmann::json OrNull(const std::string& text) { return text.empty() ? nlohmann::json() : nlohmann::json(text); }

nlohmann::json PortJson(const ::kelvor::platform::PortInfo& port) {
  // Keys keep one fixed set for every port; values that do not apply are null rather than left
  // out.
  return {{"path", port.path},
          {"stable_name", OrNull(port.stable_name)},
          {"description", OrNull(port.description)},
          {"driver", OrNull(port.driver)},
          {"usb", port.usb},
          {"usb_id", port.usb ? nlohmann::json(UsbId(port)) : nlohmann::json()},
          {"manufacturer", OrNull(port.manufacturer)},
          {"product", OrNull(port.product)},
          {"serial_number", OrNull(port.serial_number)},
          {"latency_timer_ms", port.latency_timer_ms >= 0 ? nlohmann::json(port.latency_timer_ms) : nlohmann::json()},
          {"busy", port.busy}};
}

std::string PortLine(const ::kelvor::platform::PortInfo& port) {
  std::string line = port.path;
  auto add = [&line](const std::string& field) {
    if (!field.empty()) line += "  " + field;
  };
  add(port.driver);
  // A port without USB facts shows "on-board" where the USB ID would be.
  add(port.usb ? UsbId(port) : "on-board");
  add(port.description);
  add(port.manufacturer);
  add(port.product);
  if (!port.serial_number.empty()) add("serial " + port.serial_number);
  if (port.latency_timer_ms >= 0) add("latency " + std::to_string(port.latency_timer_ms) + " ms");
  if (port.busy) add("BUSY (held by another program)");
  // The stable name goes on an indented second line, so the first line stays one entry per port.
  if (!port.stable_name.empty()) line += "\n    " + port.stable_name;
  return line;
}

}  // namespace

int RunPorts(const PortsOptions& options) {
  const std::vector<::kelvor::platform::PortInfo> ports = ::kelvor::platform::ListPorts();
  if (options.json) {
    // JSON output is always an array, empty when no port is found, and never carries the hint.
    nlohmann::json list = nlohmann::json::array();
    for (const auto& port : ports) list.push_back(PortJson(port));
    std::cout << list.dump() << std::endl;
    return kExitSuccess;
  }
  // The hint is given in text output only.
  if (ports.empty()) {
    // The listing may miss a port that opens: a virtual one, one without a driver's listing.
    std::cout << "No serial ports found. A port missing from this list still works when named: --port "
              << platform::ExamplePort() << " or the KELVOR_MCU_PORT variable." << std::endl;
    return kExitSuccess;
  }
  for (const auto& port : ports) std::cout << PortLine(port) << "\n";
  std::cout.flush();
  return kExitSuccess;
}

}  // namespace kelvor::cli
