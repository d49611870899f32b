#include "platform.h"

#include <atomic>
#include <cstring>

#include "platform/network/remote_port.h"
#include "port_name.h"

namespace kelvor::platform {
namespace {

PortOpener& Opener() {
  static PortOpener opener;
  return opener;
}

std::atomic<Clock*> g_clock{nullptr};

}  // namespace

void SetPortOpener(PortOpener opener) { Opener() = std::move(opener); }

void SetClock(Clock* clock) { g_clock.store(clock); }

// A remote name is a network port on every platform. It has a single name:
// the device-namespace retry ("\\.\COM6") would only connect a second time.
std::unique_ptr<SerialPort> OpenSerialPort(const char* name) {
  if (Opener()) return Opener()(name);
  const std::string resolved = ResolvePortName(name);
  const PortKind kind = ParsePortName(resolved).kind;
  if ((kind == PortKind::Socket || kind == PortKind::Rfc2217) && std::strncmp(name, "\\\\.\\", 4) == 0) {
    return nullptr;
  }
  return OpenNamedPort(resolved);
}

std::unique_ptr<SerialPort> OpenNamedPort(const std::string& name) {
  const PortName port = ParsePortName(name);
  switch (port.kind) {
    case PortKind::Device: return OpenDevicePath(name);
    case PortKind::Socket:
    case PortKind::Rfc2217: return OpenRemoteSerialPort(port);
    case PortKind::Auto:
    case PortKind::Invalid: break;
  }
  return nullptr;
}

Clock& ActiveClock() {
  Clock* clock = g_clock.load();
  return clock ? *clock : SystemClock();
}

}  // namespace kelvor::platform
