// A run over several ports, in this one process: each device has a session
// of its own, driven by the same flash as a run on one device on a thread of
// its own; its JSON events come to the main thread, which shows them live,
// records each device and prints a table at the end.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "commands.h"
#include "device_identity.h"
#include "progress.h"
#include "record.h"
#include "session_settings.h"

namespace kelvor::cli {

// "auto" or "auto:GLOB": a port found by asking the candidates who they are.
[[nodiscard]] bool IsAutoPort(const std::string& value);

// The ports a run's --port values name, in the order given, without
// repeats: patterns expanded. False with `error` when a pattern matches
// nothing. The one place where port values become ports.
// "auto" and "auto:PATTERN" stand for the ports where a device of the family
// answers: with `all` every one, found here; else the one found by
// FindTheDevice when the run connects.
[[nodiscard]] bool ResolvePorts(const std::vector<std::string>& values, bool all, std::vector<std::string>& ports,
                                std::string& error);

// For `auto` or `auto:GLOB` naming one device: the port where the one device
// of the family answers. False with `error` saying why not: none answered
// (the checklist), or several did (they are listed, and the user is asked to
// choose one).
[[nodiscard]] bool FindTheDevice(const std::string& name, std::string& port, std::string& error);

// The trace file of `port` in a run over several ports that traces into
// `trace`: one wire per file, named after its port.
[[nodiscard]] std::string PortTraceFile(const std::string& trace, const std::string& port);

// The image a run over several ports loaded and checked once: the bytes
// every device's session gets, whatever happens to the file meanwhile.
struct CheckedImage {
  std::vector<uint8_t> bytes;
  ImageRecord record;
};

// Asked once the device has said who it is, before anything on it changes:
// empty to go on, else why this device is not to be updated (the run then
// fails at the connect stage with that message).
using DeviceGate = std::function<std::string(const DeviceIdentity&)>;

// Loads and checks options.file once for a run over several ports, reporting
// the load stage to `reporter`: kExitSuccess with `image` filled, else the
// load's exit code.
[[nodiscard]] int LoadImageOnce(const FlashOptions& options, const SessionChoices& choices, Reporter& reporter,
                                CheckedImage& image);

// One device's flash from its connect on, with `image` (flash.cpp): what the
// thread of each device runs. Its events go to `reporter`.
[[nodiscard]] int FlashDevice(const FlashOptions& options, const SessionChoices& choices, const std::string& port,
                              const CheckedImage& image, Reporter& reporter, const DeviceGate& gate = {});

// Updates every port with `image`. Returns 0 when every device succeeded (or
// was skipped as silent), 130 after Ctrl-C, else 10.
[[nodiscard]] int RunFleet(const FlashOptions& options, const SessionChoices& choices,
                           const std::vector<std::string>& ports, const CheckedImage& image);

}  // namespace kelvor::cli
