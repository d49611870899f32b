// One device's run as its JSON events tell it: where it is, how it ended,
// how long each stage took and how many blocks were sent again. The run over
// several ports keeps one per device; every run keeps one for its record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvor::cli {

class DeviceLog {
 public:
  explicit DeviceLog(std::string port) : port_(std::move(port)) {}

  void Feed(const nlohmann::ordered_json& event);

  // The device's run ended without a result event: `exit_code` is what it
  // returned. Nothing once it has ended.
  void Lost(int exit_code);
  // Ended at once by a second interrupt before its result: interrupted where it was.
  void EndedAtOnce();
  // Never started (the run was interrupted first).
  void NotStarted(int exit_code);
  // A port where no device answered, left out on request.
  void Skip();

  const std::string& port() const { return port_; }
  // The device's identification text, once it has connected; its whole
  // identity (port, mode, information record) for the record.
  const std::string& identity() const { return identity_; }
  const nlohmann::ordered_json& identity_json() const { return identity_json_; }
  // The device's serial number (text D of its information record): what
  // tells units of one kind apart. Empty before it connects.
  std::string serial() const;
  bool started() const { return started_; }
  bool ended() const { return ended_; }
  bool ok() const { return ended_ && exit_code_ == 0; }
  bool skipped() const { return skipped_; }
  bool no_device() const { return no_device_; }
  int exit_code() const { return exit_code_; }
  const std::string& stage() const { return stage_; }
  const std::string& message() const { return message_; }
  int retries() const { return retries_; }
  int percent() const { return percent_; }
  uint64_t bytes() const { return bytes_; }
  uint64_t total() const { return total_; }
  double elapsed() const { return elapsed_; }
  // Seconds the current stage has run by the last event.
  double stage_seconds() const { return elapsed_ - stage_begin_; }
  // "ok", "failed", "interrupted", "skipped", or "running".
  std::string result() const;
  // Seconds per stage ended so far (the failed stage up to the failure).
  const nlohmann::ordered_json& durations() const { return durations_; }

  // The device's row of the final table and of the final JSON result.
  nlohmann::ordered_json Row() const;

 private:
  void CloseStage(double at);

  std::string port_;
  std::string identity_;
  nlohmann::ordered_json identity_json_;
  bool started_ = false;
  bool ended_ = false;
  bool skipped_ = false;
  bool no_device_ = false;
  int exit_code_ = -1;
  std::string stage_;
  bool stage_open_ = false;
  double stage_begin_ = 0;
  double elapsed_ = 0;
  int percent_ = -1;
  uint64_t bytes_ = 0;
  uint64_t total_ = 0;
  int retries_ = 0;
  std::string message_;
  nlohmann::ordered_json durations_ = nlohmann::ordered_json::object();
};

}  // namespace kelvor::cli
