/*
 * Routes port opening and time through hooks that tests can replace. OpenSerialPort uses an
 * installed opener if there is one. Otherwise it resolves the name and dispatches on its parsed
 * kind to a device or network port. ActiveClock returns the installed clock or the system clock.
 */
#include "platform.h"

#include <atomic>
#include <cstring>

#include "platform/network/remote_port.h"
#include "port_name.h"

namespace kelvor::platform {
namespace {

// A function-local static is built on first use, so it does not depend on the order of static
// initialisation.
PortOpener& Opener() {
  static PortOpener opener;
  return opener;
}

// Atomic so that a clock set on one thread is seen by the others without a lock. Null means the
// system clock.
std::atomic<Clock*> g_clock{nullptr};

}  // namespace

void SetPortOpener(PortOpener opener) { Opener() = std::move(opener); }

void SetClock(Clock* clock) { g_clock.store(clock); }

// A remote name is a network port on every platform.
std::unique_ptr<SerialPort> OpenSerialPort(const char* name) {
  if (Opener()) return Opener()(name);
  return OpenNamedPort(ResolvePortName(name));
}

std::unique_ptr<SerialPort> OpenNamedPort(const std::string& name) {
  const PortName port = ParsePortName(name);
  switch (port.kind) {
    case PortKind::Device: return OpenDevicePath(name);
    case PortKind::Socket:
    case PortKind::Rfc2217: return OpenRemoteSerialPort(port);
    // Both of these fall through to null.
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
