// --record FILE: one JSON line per device per run, appended, so that a
// station keeps a log of what it wrote to which device.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "device_log.h"

namespace kelvor::cli {

// The image a run wrote, as the records name it.
struct ImageRecord {
  std::string path;
  uint64_t size = 0;
  std::string sha256;
  std::string version;
  double load_seconds = 0;  // the one load of a run, shared by its devices
};

// The record of one device: time (UTC), host, versions, port, adapter,
// device, image, result, stage, exit code, stage durations and retries.
[[nodiscard]] nlohmann::ordered_json MakeRecord(const ImageRecord& image, const DeviceLog& device);

// Appends `record` as one line; empty on success, else why not.
[[nodiscard]] std::string AppendRecord(const std::string& file, const nlohmann::ordered_json& record);

}  // namespace kelvor::cli
