// The updater's commands; each returns the process exit code.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "progress.h"

namespace kelvor::cli {

struct FlashOptions {
  std::string file;
  // --port values as given: paths or quoted patterns ("/dev/ttyUSB*"), each
  // may be repeated; none: the library's configured port.
  std::vector<std::string> ports;
  std::optional<std::string> trace;  // the wire trace's file, "-" for standard error
  bool verify = false;
  bool force = false;
  int retries = 2;          // per block, before the run fails
  int jobs = 0;             // devices updated at once; 0: all
  bool skip_silent = false; // a port where no device answers is not a failure
  bool all = false;         // with --port auto: every port where a device answers
  std::string record;       // append one JSON line per device here
  bool verbose = false;     // a stage-level log on stderr (one device only)
  std::string backup;       // read the device's image into this file first (one port only)
  OutputMode output = OutputMode::Plain;
  bool finish_on_first_interrupt = false;  // a station's update runs on to its end after the first Ctrl-C
};

[[nodiscard]] int RunFlash(const FlashOptions& options);

// station: flashes every device that appears on the --port patterns until
// stopped (station.cpp).
struct StationOptions {
  FlashOptions flash;
  bool once_per_serial = false;  // refuse a serial number that passed today already
};
[[nodiscard]] int RunStation(const StationOptions& options);

// A bad command line, as the output mode wants it: an error on stderr, and
// under --json a result object on stdout too. Returns the usage exit code.
int UsageError(OutputMode output, const std::string& message);

struct InspectOptions {
  std::string file;
  bool json = false;
};

[[nodiscard]] int RunInspect(const InspectOptions& options);

struct ConvertOptions {
  std::string input;
  std::string output;
};

// Writes the flat .BIN image of an Intel HEX, S-record, 32-bit ELF or .BIN file.
[[nodiscard]] int RunConvert(const ConvertOptions& options);

struct PortsOptions {
  bool json = false;
};

struct InfoOptions {
  std::optional<std::string> port;
  std::optional<std::string> trace;  // the wire trace's file, "-" for standard error
  bool json = false;
};

// Connects and prints the device's identification, mode and information record.
int RunInfo(const InfoOptions& options);

// Field service: read, verify and erase (service.cpp).
struct ServiceOptions {
  std::optional<std::string> port;
  std::optional<std::string> trace;
  std::string file;  // read: the .BIN to write; verify: the image to compare
  bool yes = false;  // erase: no question asked
  OutputMode output = OutputMode::Plain;
};

// Saves the device's image as a .BIN that flash takes back.
[[nodiscard]] int RunRead(const ServiceOptions& options);
// Compares the device with an image without writing: 0 equal, the verify code if not.
[[nodiscard]] int RunVerify(const ServiceOptions& options);
// Enters update mode, unlocks and erases the application.
[[nodiscard]] int RunErase(const ServiceOptions& options);
// flash --backup: RunRead into `file` on `port` (or the default port).
[[nodiscard]] int ReadBackup(const std::string& port, const std::optional<std::string>& trace,
                             const std::string& file, OutputMode output);

// Lists the machine's serial ports.
int RunPorts(const PortsOptions& options);

struct DoctorOptions {
  std::optional<std::string> port;  // none: KELVOR_MCU_PORT, else every listed port, else the default port
  bool json = false;
};

// Checks why a port does not answer, step by step, each failure with its fix.
int RunDoctor(const DoctorOptions& options);

}  // namespace kelvor::cli
