/*
 * Turns one device's stream of JSON events into running state: the current stage and its progress,
 * the retry count, per-stage durations and, once the run ends, its exit code and message. Feed
 * handles every event. Lost, EndedAtOnce and NotStarted end the log without a result event. The
 * accessors and Row read the state back for the table and the final JSON.
 */
#include "device_log.h"

#include <cmath>

#include "stages.h"

namespace kelvor::cli {
namespace {

// Rounds to whole milliseconds: 1.23456 s becomes 1.235.
double Rounded(double seconds) { return std::round(seconds * 1000.0) / 1000.0; }

}  // namespace

// Records the open stage's length under its name, then closes the stage. With no stage open it
// does nothing, so an end after an end, or a result after an end, adds no duration. A stage name
// that begins again overwrites its earlier duration.
void DeviceLog::CloseStage(double at) {
  if (!stage_open_) return;
  durations_[stage_] = Rounded(at - stage_begin_);
  stage_open_ = false;
}

void DeviceLog::Feed(const nlohmann::ordered_json& event) {
  started_ = true;
  const std::string kind = event.value("event", "");
  // An event without "elapsed" keeps the last known time, so stage timing continues from it.
  elapsed_ = event.value("elapsed", elapsed_);
  if (kind == "stage") {
    const std::string status = event.value("status", "");
    // A new begin first closes any stage still open at this time. It then resets progress to
    // unknown (percent -1, no bytes) for the new stage.
    if (status == "begin") {
      CloseStage(elapsed_);
      stage_ = event.value("stage", "");
      stage_open_ = true;
      stage_begin_ = elapsed_;
      percent_ = -1;
      bytes_ = 0;
      total_ = 0;
    } else if (status == "end") {
      CloseStage(elapsed_);
      // The port as connected: what `auto` found.
      if (event.contains("port") && event["port"].is_string()) port_ = event["port"].get<std::string>();
      if (event.contains("device") && event["device"].is_object()) {
        identity_json_ = event["device"];
        identity_ = identity_json_.value("id_text", "");
      }
    }
    // Every stage event replaces the message, with an empty one when the event carries none.
    message_ = event.value("message", "");
  } else if (kind == "progress") {
    percent_ = event.value("percent", percent_);
    bytes_ = event.value("bytes", bytes_);
    total_ = event.value("total", total_);
  } else if (kind == "retry") {
    ++retries_;
  } else if (kind == "result") {
    CloseStage(elapsed_);
    ended_ = true;
    // A result without exit_code counts as an internal error. Its retries field, when present,
    // replaces the count gathered from retry events.
    exit_code_ = event.value("exit_code", kExitInternal);
    if (event.contains("stage")) stage_ = event.value("stage", stage_);
    message_ = event.value("message", "");
    no_device_ = event.value("no_device", false);
    retries_ = event.value("retries", retries_);
  }
}

void DeviceLog::Lost(int exit_code) {
  if (ended_) return;
  CloseStage(elapsed_);
  ended_ = true;
  // A run that returned 0 but sent no result still fails, with the internal-error code. The
  // message keeps the code the run actually returned.
  exit_code_ = exit_code == 0 ? kExitInternal : exit_code;
  message_ = "the device's run ended without a result (exit code " + std::to_string(exit_code) + ")";
}

void DeviceLog::EndedAtOnce() {
  if (ended_) return;
  CloseStage(elapsed_);
  ended_ = true;
  exit_code_ = kExitInterrupted;
  message_ = "interrupted again: ended at once, in the middle of the stage";
}

// Unlike Lost and EndedAtOnce, this does not test ended_ or close a stage, and it stores the exit
// code as given.
void DeviceLog::NotStarted(int exit_code) {
  ended_ = true;
  exit_code_ = exit_code;
  message_ = "not started";
}

void DeviceLog::Skip() { skipped_ = true; }

std::string DeviceLog::serial() const {
  // The serial is read from the stored device object, so it stays empty until a stage end has
  // carried one.
  if (!identity_json_.contains("device_info") || !identity_json_["device_info"].is_object()) return {};
  return identity_json_["device_info"].value("text_d", "");
}

std::string DeviceLog::result() const {
  // Skipped is tested first, so it hides how the run ended. Any exit code other than 0 or the
  // interrupted code reads as failed.
  if (skipped_) return "skipped";
  if (!ended_) return "running";
  if (exit_code_ == 0) return "ok";
  if (exit_code_ == kExitInterrupted) return "interrupted";
  return "failed";
}

nlohmann::ordered_json DeviceLog::Row() const {
  nlohmann::ordered_json row = {{"port", port_}};
  // A device with no identification text yet gets a JSON null rather than an empty string.
  row["device"] = identity_.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(identity_);
  row["result"] = result();
  row["stage"] = stage_;
  row["exit_code"] = exit_code_;
  row["elapsed"] = Rounded(elapsed_);
  row["retries"] = retries_;
  row["message"] = message_;
  return row;
}

}  // namespace kelvor::cli
