// The updater's two commands; each returns the process exit code.
#pragma once

#include <optional>
#include <string>

#include "progress.h"

namespace kelvor::cli {

struct FlashOptions {
  std::string file;
  std::optional<std::string> port;
  bool verify = false;
  bool force = false;
  OutputMode output = OutputMode::Plain;
};

int RunFlash(const FlashOptions& options);

struct InspectOptions {
  std::string file;
  bool json = false;
};

int RunInspect(const InspectOptions& options);

}  // namespace kelvor::cli
