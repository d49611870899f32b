#include "port_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>

namespace kelvor::cli::platform {
namespace {

constexpr uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                   IN_MOVE_SELF | IN_ATTRIB | IN_ONLYDIR;

// The folder a pattern's names live in; "." for a bare name.
std::string FolderOf(const std::string& pattern) {
  const std::filesystem::path folder = std::filesystem::path(pattern).parent_path();
  return folder.empty() ? std::string(".") : folder.string();
}

}  // namespace

bool PortPresent(const std::string& name) {
  std::error_code error;
  return std::filesystem::exists(name, error);  // a dangling link is no port
}

struct PortWatch::Impl {
  int inotify_fd = -1;
  int cancel_fd = -1;
  std::set<std::string> folders;

  // A folder that does not exist yet (/dev/serial/by-id appears with the
  // first USB adapter) is watched through the nearest one above it that
  // does; called again after every change, so the watch moves down as the
  // folders appear. Adding a watch that exists only refreshes it.
  void Arm() {
    for (const std::string& folder : folders) {
      std::filesystem::path path(folder);
      while (::inotify_add_watch(inotify_fd, path.c_str(), kFolderEvents) < 0 && path.has_relative_path() &&
             path != path.parent_path()) {
        path = path.parent_path();
      }
    }
  }
};

PortWatch::PortWatch(const std::vector<std::string>& patterns) : impl_(std::make_unique<Impl>()) {
  impl_->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  impl_->cancel_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  for (const std::string& pattern : patterns) impl_->folders.insert(FolderOf(pattern));
  if (impl_->inotify_fd >= 0) impl_->Arm();
}

PortWatch::~PortWatch() {
  for (int fd : {impl_->inotify_fd, impl_->cancel_fd}) {
    if (fd >= 0) ::close(fd);
  }
}

bool PortWatch::WaitForChange() {
  // Without inotify (none left for this user) the folders are looked at
  // every two seconds instead.
  const int timeout = impl_->inotify_fd >= 0 ? -1 : 2000;
  pollfd fds[2] = {{impl_->cancel_fd, POLLIN, 0}, {impl_->inotify_fd, POLLIN, 0}};
  while (::poll(fds, impl_->inotify_fd >= 0 ? 2 : 1, timeout) < 0) {
    if (errno != EINTR) return false;
  }
  if (fds[0].revents & POLLIN) return false;
  if (impl_->inotify_fd >= 0) {
    alignas(inotify_event) char events[4096];
    while (::read(impl_->inotify_fd, events, sizeof events) > 0) {
    }
    impl_->Arm();
  }
  return true;
}

void PortWatch::Cancel() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t ignored = ::write(impl_->cancel_fd, &one, sizeof one);
}

}  // namespace kelvor::cli::platform
