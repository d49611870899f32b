// A run over several ports: one worker process per port (this program again,
// in its worker mode), their JSON events read from pipes, shown live, and a
// table at the end.
#pragma once

#include <string>
#include <vector>

#include "commands.h"
#include "record.h"

namespace kelvor::cli {

// The ports a run's --port values name, in the order given, without
// repeats: patterns expanded. False with `error` when a pattern matches
// nothing. The one place where port values become ports.
// "auto" and "auto:PATTERN" stand for the ports where a device of the family
// answers: the first one, or with `all` every one.
[[nodiscard]] bool ResolvePorts(const std::vector<std::string>& values, bool all, std::vector<std::string>& ports,
                                std::string& error);

// The trace file of the worker for `port` when the run traces into `trace`:
// one wire per file, named after its port.
[[nodiscard]] std::string WorkerTraceFile(const std::string& trace, const std::string& port);

// Updates every port with the image at `image_copy` (loaded and checked
// already). Returns 0 when every device succeeded (or was skipped as
// silent), 130 after Ctrl-C, else 10.
[[nodiscard]] int RunFleet(const FlashOptions& options, const std::vector<std::string>& ports,
                           const std::string& image_copy, const ImageRecord& image);

}  // namespace kelvor::cli
