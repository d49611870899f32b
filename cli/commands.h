// The updater's commands; each returns the process exit code.
#pragma once

#include <optional>
#include <string>

#include "progress.h"

namespace kelvor::cli {

struct FlashOptions {
  std::string file;
  std::optional<std::string> port;
  std::optional<std::string> trace;  // the wire trace's file, "-" for standard error
  bool verify = false;
  bool force = false;
  OutputMode output = OutputMode::Plain;
};

[[nodiscard]] int RunFlash(const FlashOptions& options);

struct InspectOptions {
  std::string file;
  bool json = false;
};

[[nodiscard]] int RunInspect(const InspectOptions& options);

struct ConvertOptions {
  std::string input;
  std::string output;
};

// Writes the flat .BIN image of an Intel HEX, S-record, ELF32 or .BIN file.
[[nodiscard]] int RunConvert(const ConvertOptions& options);

struct PortsOptions {
  bool json = false;
};

struct InfoOptions {
  std::optional<std::string> port;
  bool json = false;
};

// Connects and prints the device's identification, mode and information record.
int RunInfo(const InfoOptions& options);

// Lists the machine's serial ports.
int RunPorts(const PortsOptions& options);

}  // namespace kelvor::cli
