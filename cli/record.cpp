/*
 * Builds the JSON record of one device's run and appends it as a single line to a file. MakeRecord
 * combines the image facts with the device log, the current UTC time, the host name, the tool and
 * library versions, and the adapter's serial number found through the port list. AppendRecord
 * serializes that object and hands the line to the platform's locked append. The record reads the
 * device log at the moment it is made, so it holds whatever the log says then.
 */
#include "record.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "Kelvor_MCU_Update.h"
#include "cli_platform.h"
#include "kelvor_version.h"
#include "port_list.h"

namespace kelvor::cli {
namespace {

// Seconds are floored before the split into day and time of day, so fractions never appear; a time
// of 10:15:42.9 becomes T10:15:42Z.
std::string UtcNow() {
  using namespace std::chrono;
  const auto now = floor<seconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss time{now - day};
  // The format produces 20 characters for a four-digit year, so 32 bytes hold it with its
  // terminator; snprintf truncates rather than overflows.
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(date.year()), unsigned(date.month()),
                unsigned(date.day()), int(time.hours().count()), int(time.minutes().count()),
                int(time.seconds().count()));
  return text;
}

// An empty string becomes JSON null, so a missing host or serial number reads as null rather than
// as an empty string.
nlohmann::ordered_json OrNull(const std::string& text) {
  return text.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(text);
}

// The USB adapter's serial number behind `port` (a path, or a link to one such
// as a /dev/serial/by-id name); empty when it has none or is not listed.
std::string AdapterSerial(const std::string& port) {
  // A failed canonical (no such path, or a name that is not a file) leaves `error` set, which
  // disables only the equivalence test; the textual matches below still apply.
  std::error_code error;
  const auto target = std::filesystem::canonical(port, error);
  for (const ::kelvor::platform::PortInfo& info : ::kelvor::platform::ListPorts()) {
    // A failure of equivalent for one listed port, such as a path that has vanished, counts as no
    // match and does not stop the search.
    std::error_code unrelated;
    if (info.path == port || info.stable_name == port ||
        (!error && std::filesystem::equivalent(info.path, target, unrelated))) {
      return info.serial_number;
    }
  }
  // The first listed port that matches wins; no match gives the empty string, which the record
  // turns into null.
  return {};
}

}  // namespace

nlohmann::ordered_json MakeRecord(const ImageRecord& image, const DeviceLog& device) {
  int32_t major = 0;
  int32_t minor = 0;
  MCU_Update_Get_DLL_Version(&major, &minor);
  // The load time is rounded to milliseconds (1.23456 s becomes 1.235) and placed first; any
  // "load" entry in the device log is skipped, so the run-wide value stands.
  nlohmann::ordered_json durations = {{"load", std::round(image.load_seconds * 1000.0) / 1000.0}};
  for (const auto& [stage, seconds] : device.durations().items()) {
    if (stage != "load") durations[stage] = seconds;
  }
  // Keys appear in this order in the output because the object is ordered_json.
  return {
      {"time", UtcNow()},
      {"host", OrNull(platform::HostName())},
      {"tool_version", KELVOR_MCU_UPDATE_VERSION},
      {"library_version", std::to_string(major) + "." + std::to_string(minor)},
      {"port", device.port()},
      {"adapter_serial", OrNull(AdapterSerial(device.port()))},
      {"device", device.identity_json()},
      {"image", {{"path", image.path}, {"size", image.size}, {"sha256", image.sha256}, {"version", image.version}}},
      {"result", device.result()},
      {"stage", device.stage()},
      {"exit_code", device.exit_code()},
      {"durations", durations},
      {"retries", device.retries()},
      {"message", device.message()},
  };
}

std::string AppendRecord(const std::string& file, const nlohmann::ordered_json& record) {
  // An indent of -1 gives a single line; invalid UTF-8 in any string is replaced instead of
  // throwing, so an odd path or message still produces a line.
  const std::string line =
      record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::string error;
  // An empty return means the line was appended; otherwise the caller gets the reason as text.
  if (!platform::AppendLocked(file, line, error)) return "cannot append the record to " + file + ": " + error;
  return {};
}

}  // namespace kelvor::cli
