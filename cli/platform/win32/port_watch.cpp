/*
 * Looks up whether a named COM port is in the system's port list, ignoring case, and provides a
 * PortWatch that wakes its caller every half second rather than on real port events. Cancel sets a
 * flag under the same mutex that WaitForChange waits on, so the flag is seen either before the
 * wait starts or through the notify; every wait after that returns false at once.
 */
#include "port_watch.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "port_list.h"

namespace kelvor::cli::platform {

bool PortPresent(const std::string& name) {
  const auto same = [&name](const std::string& path) {
    // The sizes are compared first so that std::equal never reads past the end of name; "com6"
    // matches "COM6".
    return path.size() == name.size() && std::equal(path.begin(), path.end(), name.begin(), [](char a, char b) {
             // The cast to unsigned char is needed because std::toupper is undefined for negative
             // char values.
             return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
           });
  };
  for (const ::kelvor::platform::PortInfo& info : ::kelvor::platform::ListPorts()) {
    if (same(info.path)) return true;
  }
  return false;
}

// Windows says nothing cheap about COM ports coming and going to a console
// program: the station looks at the port list twice a second.
struct PortWatch::Impl {
  std::mutex mutex;
  std::condition_variable cancelled_signal;
  bool cancelled = false;
};

PortWatch::PortWatch(const std::vector<std::string>&) : impl_(std::make_unique<Impl>()) {}

PortWatch::~PortWatch() = default;

bool PortWatch::WaitForChange() {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  impl_->cancelled_signal.wait_for(lock, std::chrono::milliseconds(500), [this] { return impl_->cancelled; });
  // A timeout without a cancel reports a change, so the caller looks at the port list again every
  // 500 ms.
  return !impl_->cancelled;
}

void PortWatch::Cancel() {
  {
    const std::lock_guard<std::mutex> guard(impl_->mutex);
    impl_->cancelled = true;
  }
  impl_->cancelled_signal.notify_all();
}

}  // namespace kelvor::cli::platform
