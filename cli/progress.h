// How a flash run shows itself: a live bar on a terminal, plain lines in a log,
// one JSON object per line for programs, or only errors.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "stages.h"

namespace kelvor::cli {

enum class OutputMode { Terminal, Plain, Json, Quiet };

class Reporter {
 public:
  virtual ~Reporter() = default;

  // A stage starts; `text` says what happens ("Connecting to /dev/ttyUSB0").
  virtual void Begin(Stage stage, const std::string& text) = 0;
  // The stage ended well; `note` is the outcome for people, `extra` the same
  // facts for programs.
  virtual void End(Stage stage, const std::string& note, const nlohmann::ordered_json& extra = {}) = 0;
  // Loop progress: the library's percent and the image bytes behind it.
  virtual void Update(Stage stage, int percent, uint64_t bytes, uint64_t total) = 0;
  virtual void Warning(const std::string& text) = 0;
  // The run ends: failure (the message goes to stderr) or success.
  virtual void Fail(Stage stage, int exit_code, const std::string& message) = 0;
  virtual void Succeed(const std::string& message, const nlohmann::ordered_json& extra = {}) = 0;
};

std::unique_ptr<Reporter> MakeReporter(OutputMode mode);

// "kelvor-mcu-update: error: <message>" on stderr.
void PrintError(const std::string& message);

// "1.5 KiB", "2.0 MiB": sizes for people.
std::string HumanBytes(double bytes);
// "1:05" (minutes:seconds), "1:02:03" past an hour.
std::string Clock(double seconds);

}  // namespace kelvor::cli
