// Wakes the station when the ports its patterns name may have come or gone.
// Each platform has its own implementation under platform/ (posix: inotify on
// each pattern's folder, so that waiting costs nothing; win32: the port list
// looked at twice a second).
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace kelvor::cli::platform {

// Whether the port `name` (as a pattern expanded to it) is there now: a device
// file, or a link to one that exists; on Windows, a COM port in the list.
[[nodiscard]] bool PortPresent(const std::string& name);

class PortWatch {
 public:
  // `patterns`: device paths or globs whose last part may hold the pattern
  // ("/dev/serial/by-id/*"). Network ports are not watched here.
  explicit PortWatch(const std::vector<std::string>& patterns);
  ~PortWatch();
  PortWatch(const PortWatch&) = delete;
  PortWatch& operator=(const PortWatch&) = delete;

  // Blocks until something in a watched folder changed (a file or link made,
  // removed or renamed), the folder itself came or went, or Cancel() was
  // called. True for a change, false once cancelled. Spurious wake-ups are
  // possible: the caller looks at the ports again either way.
  bool WaitForChange();
  // From any thread.
  void Cancel();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvor::cli::platform
