#include "platform.h"

#include <atomic>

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

std::unique_ptr<SerialPort> OpenSerialPort(const char* name) {
  if (Opener()) return Opener()(name);
  return OpenSystemSerialPort(name);
}

Clock& ActiveClock() {
  Clock* clock = g_clock.load();
  return clock ? *clock : SystemClock();
}

}  // namespace kelvor::platform
