// POSIX clock, pauses, thread priority and the environment.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "../../platform.h"

namespace kelvor::platform {
namespace {

class SteadyClock final : public Clock {
 public:
  uint32_t NowMs() override {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  }
  void SleepMs(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

}  // namespace

Clock& SystemClock() {
  static SteadyClock clock;
  return clock;
}

// A nice value below 0 needs privilege; without it the thread keeps its
// priority. A real-time class is never used: a spinning thread could starve the machine.
void RaiseCurrentThreadPriority() {
  const pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), -10);
}

std::string EnvironmentSetting(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace kelvor::platform
