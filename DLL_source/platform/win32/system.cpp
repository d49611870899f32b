// Win32 clock, pauses, thread priority and the environment.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <mmsystem.h>

#include <string>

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

std::string EnvironmentSetting(const char* name) {
  const std::wstring wide_name(name, name + std::char_traits<char>::length(name));
  const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (length == 0) return {};
  std::wstring value(length, L'\0');
  value.resize(::GetEnvironmentVariableW(wide_name.c_str(), value.data(), length));
  if (value.empty()) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, value.data(), static_cast<int>(value.size()), nullptr, 0,
                                         nullptr, nullptr);
  std::string utf8(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, value.data(), static_cast<int>(value.size()), utf8.data(), size, nullptr,
                        nullptr);
  return utf8;
}

}  // namespace kelvor::platform
