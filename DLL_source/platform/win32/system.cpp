// Win32 clock, pauses and thread priority.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <mmsystem.h>

#include "../../platform.h"

namespace kelvor::platform {
namespace {

class MultimediaClock final : public Clock {
 public:
  uint32_t NowMs() override { return timeGetTime(); }
  void SleepMs(uint32_t ms) override { ::Sleep(ms); }
};

}  // namespace

Clock& SystemClock() {
  static MultimediaClock clock;
  return clock;
}

// Time-critical within the process's normal class: above every normal thread,
// below the real-time class. Failure is ignored.
void RaiseCurrentThreadPriority() {
  (void)::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
}

}  // namespace kelvor::platform
