// How a flash run shows itself: a live bar on a terminal, plain lines in a log,
// one JSON object per line for programs, or only errors.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "stages.h"

namespace kelvor::cli {

enum class OutputMode { Terminal, Plain, Json, Quiet };

// The version of the JSON events (docs/json-events.md), carried by the first
// object a run prints.
inline constexpr int kJsonSchema = 1;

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
  // Something the user should know that does not stop the run; `extra` the
  // same facts for programs.
  virtual void Warning(const std::string& text, const nlohmann::ordered_json& extra = {}) = 0;
  // A block write or read-back failed and is sent again: `block` counts from
  // 1, `attempt` is this block's retry number, out of `retries`.
  virtual void Retry(Stage stage, uint64_t block, int attempt, int retries, const std::string& why) = 0;
  // The run ends: failure (the message goes to stderr) or success; `extra`
  // carries facts for programs.
  virtual void Fail(Stage stage, int exit_code, const std::string& message,
                    const nlohmann::ordered_json& extra = {}) = 0;
  virtual void Succeed(const std::string& message, const nlohmann::ordered_json& extra = {}) = 0;
};

// `port` names every JSON event (docs/json-events.md) until the connection
// names the port it found.
std::unique_ptr<Reporter> MakeReporter(OutputMode mode, const std::string& port);

// JSON events handed to `sink` instead of stdout; errors go to stderr only
// with `print_errors`. For each device of a run over several ports and for
// the record of a run; the events name `port`, or null for a run's own events.
using EventSink = std::function<void(nlohmann::ordered_json)>;
std::unique_ptr<Reporter> MakeJsonReporter(EventSink sink, bool print_errors = false,
                                           std::optional<std::string> port = std::nullopt);

// Every call goes to both.
std::unique_ptr<Reporter> MakeTeeReporter(std::unique_ptr<Reporter> first, std::unique_ptr<Reporter> second);

// One JSON line on stdout; bytes that are not UTF-8 are replaced.
void PrintJson(const nlohmann::ordered_json& event);

// "kelvor-mcu-update: error: <message>" on stderr.
void PrintError(const std::string& message);

// When stdout or stderr has gone away (EPIPE: the reader of a pipe ended),
// the run stops as on a first interrupt: the device is left between steps
// and the record still written. Checked after each write of the run.
void StopIfOutputLost();

// "120.0/200.0 KiB": both in the unit of the total.
std::string Amounts(uint64_t bytes, uint64_t total);
// " 40%  80.0/200.0 KiB  11.2 KiB/s  0:11 left": a loop's figures after `seconds`.
std::string LoopFigures(int percent, uint64_t bytes, uint64_t total, double seconds);

}  // namespace kelvor::cli
