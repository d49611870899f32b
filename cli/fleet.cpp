#include "fleet.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "Kelvor_MCU_Update_Ext.h"
#include "cli_platform.h"
#include "device_log.h"
#include "device_runs.h"
#include "port_diagnosis.h"
#include "progress.h"
#include "protocol.h"
#include "stages.h"
#include "text_format.h"

namespace kelvor::cli {
namespace {

using SteadyClock = std::chrono::steady_clock;

// What a device's thread hands the main thread: one of its events, or that
// it has ended (with its exit code).
struct Letter {
  size_t device = 0;
  nlohmann::ordered_json event;
  std::optional<int> ended;
};

// The main thread's view of a device: only the main thread touches it.
struct Device {
  explicit Device(const std::string& name) : port(name), log(name) {}
  std::string port;  // as resolved: what its session is made for
  DeviceLog log;     // its events so far (its port becomes the one connected)
  std::thread thread;
  bool running = false;
  int last_tenth = -1;
};

class Fleet {
 public:
  Fleet(const FlashOptions& options, const SessionChoices& choices, const std::vector<std::string>& ports,
        const CheckedImage& image)
      : options_(options), choices_(choices), image_(image) {
    devices_.reserve(ports.size());
    for (const auto& port : ports) devices_.emplace_back(port);
    jobs_ = options.jobs > 0 ? std::min<size_t>(size_t(options.jobs), devices_.size()) : devices_.size();
    // An interrupt must reach every session that runs.
    jobs_ = std::min(jobs_, kMaxLiveSessions);
  }

  // Reached only when the run itself failed: the threads still get to end.
  ~Fleet() {
    for (Device& device : devices_) {
      if (device.thread.joinable()) device.thread.join();
    }
  }

  int Run() {
    platform::TakeSecondInterrupt();
    if (human()) {
      std::cout << "Updating " << devices_.size() << " devices"
                << (jobs_ < devices_.size() ? ", " + std::to_string(jobs_) + " at a time" : std::string())
                << std::endl;
    }
    size_t next = 0;
    while (true) {
      StopIfOutputLost();  // the table goes out by itself, not through a reporter
      if (platform::Interrupted() && !stopping_) Stop(next);
      if (platform::InterruptedAgain()) EndAtOnce();
      while (!stopping_ && next < devices_.size() && Running() < jobs_) Start(next++);
      if (Running() == 0 && (stopping_ || next >= devices_.size())) break;
      Pump(std::chrono::milliseconds(100));
      Draw(false);
    }
    Draw(true);
    return End();
  }

 private:
  bool human() const { return options_.output == OutputMode::Terminal || options_.output == OutputMode::Plain; }
  bool live() const { return options_.output == OutputMode::Terminal; }

  size_t Running() const {
    return size_t(std::count_if(devices_.begin(), devices_.end(), [](const Device& d) { return d.running; }));
  }

  // The device's own thread: the same flash as a run on one device, its
  // events handed to this thread.
  void Start(size_t index) {
    Device& device = devices_[index];
    try {
      device.thread = StartDeviceRun(
          options_, choices_, device.port, image_,
          [this, index](nlohmann::ordered_json event) { mailbox_.Post({index, std::move(event), std::nullopt}); },
          [this, index](int code) { mailbox_.Post({index, nullptr, code}); });
    } catch (const std::system_error& e) {
      device.log.Feed({{"event", "result"}, {"ok", false}, {"stage", "connect"}, {"exit_code", kExitInternal},
                       {"message", std::string("cannot start a thread for this device: ") + e.what()}});
      Finished(device);
      return;
    }
    device.running = true;
  }

  // The first Ctrl-C: every device stops at its next step boundary (each
  // run sees the interrupt, and the handler asked each session to stop);
  // the ones not yet started never start.
  void Stop(size_t next) {
    stopping_ = true;
    for (size_t i = next; i < devices_.size(); ++i) devices_[i].log.NotStarted(kExitInterrupted);
    if (options_.output == OutputMode::Json) {
      nlohmann::ordered_json states = nlohmann::ordered_json::array();
      for (const Device& device : devices_) states.push_back({{"port", device.log.port()}, {"state", State(device)}});
      PrintJson({{"port", nullptr}, {"event", "interrupt"},
                 {"message", "stopping every device at its next step; a second interrupt ends at once"},
                 {"devices", states}});
      return;
    }
    Draw(true);
    std::cerr << "kelvor-mcu-update: interrupted by " << platform::InterruptName()
              << ": stopping every device at its next step (a second interrupt ends at once):" << std::endl;
    for (const Device& device : devices_) std::cerr << "  " << device.log.port() << ": " << State(device) << std::endl;
  }

  // The second Ctrl-C: each device gets its record (what it managed to say,
  // else interrupted where it was), and the tool ends at once, without its
  // table for people (under --json with it), leaving every device's thread
  // inside its step to end with the process.
  [[noreturn]] void EndAtOnce() {
    Pump(std::chrono::milliseconds(0));
    for (Device& device : devices_) {
      if (!device.running) continue;
      device.log.EndedAtOnce();
      Finished(device);
    }
    RecordNotStarted();
    // A program reading the events still learns where each device stopped.
    if (options_.output == OutputMode::Json) PrintSummary(kExitInterrupted, Failed());
    if (!record_error_.empty()) PrintError(record_error_);
    std::cout.flush();
    platform::EndByInterrupt();
  }

  void Pump(std::chrono::milliseconds limit) {
    for (Letter& letter : mailbox_.Take(limit)) {
      Device& device = devices_[letter.device];
      if (!letter.ended) {
        Handle(device, std::move(letter.event));
        continue;
      }
      device.thread.join();
      device.running = false;
      device.log.Lost(*letter.ended);  // only when it said nothing of its end
      Finished(device);
    }
  }

  void Handle(Device& device, nlohmann::ordered_json event) {
    const bool ending = event.value("event", "") == "result";
    if (ending && event.value("no_device", false) && options_.skip_silent) device.log.Skip();
    device.log.Feed(event);
    if (options_.output == OutputMode::Json) {
      // The run's first event carried the schema already; every event names its port.
      event.erase("schema");
      nlohmann::ordered_json tagged = {{"port", device.log.port()}};
      tagged.update(event);
      PrintJson(tagged);
    } else if (event.value("event", "") == "warning") {
      if (human()) Warn(device, event.value("message", ""));
    } else if (options_.output == OutputMode::Plain) {
      PlainLine(device, event);
    }
    // On a terminal the device's line shows it at the next redraw.
  }

  // A device's warning, on stderr as a single run's: every line names the
  // port. On a terminal the device lines are taken down first and drawn
  // again below it.
  void Warn(const Device& device, const std::string& message) {
    if (live() && drawn_lines_ > 0) {
      std::cout << Format("\033[%dA\r\033[J", drawn_lines_) << std::flush;
      drawn_lines_ = 0;
    }
    std::string prefix = device.log.port() + ": warning: ";
    size_t start = 0;
    while (start <= message.size()) {
      const size_t end = std::min(message.find('\n', start), message.size());
      std::cerr << prefix << message.substr(start, end - start) << "\n";
      prefix = device.log.port() + ": ";
      start = end + 1;
    }
    std::cerr << std::flush;
    Draw(true);
  }

  // Piped: every line says which port it is about.
  void PlainLine(Device& device, const nlohmann::ordered_json& event) {
    const std::string kind = event.value("event", "");
    const std::string port = device.log.port() + ": ";
    std::string text;
    if (kind == "stage") {
      const bool begin = event.value("status", "") == "begin";
      const std::string message = event.value("message", "");
      if (begin) {
        device.last_tenth = -1;
        text = message;
      } else {
        text = event.value("stage", "") + " done" + (message.empty() ? "" : ": " + message) +
               Format(" (%.1f s)", device.log.durations().value(event.value("stage", ""), 0.0));
      }
    } else if (kind == "progress") {
      const int tenth = device.log.percent() / 10;
      if (tenth == device.last_tenth) return;
      device.last_tenth = tenth;
      text = Format("  %-9s ", event.value("stage", "") == "write" ? "Writing" : "Verifying") +
             LoopFigures(device.log.percent(), device.log.bytes(), device.log.total(), device.log.stage_seconds());
    } else if (kind == "retry") {
      text = Format("retrying block %llu (%d of %d): ", event.value("block", 0ull), event.value("attempt", 0),
                    event.value("retries", 0)) +
             event.value("message", "");
    } else if (kind == "result") {
      text = device.log.skipped() ? "skipped: " + FirstLine(event.value("message", ""))
             : device.log.ok()    ? event.value("message", "")
                                  : "error: " + FirstLine(event.value("message", ""));
    }
    if (!text.empty()) std::cout << port << text << std::endl;
  }

  // A device's state in a word or a few.
  std::string State(const Device& device) const {
    const DeviceLog& log = device.log;
    if (log.skipped()) return "skipped: no device answered";
    if (log.ended()) {
      if (log.ok()) return Format("done in %.1f s", log.elapsed()) + Retries(log);
      if (log.message() == "not started") return "not started";
      return log.result() + " at " + log.stage() + " (exit " + std::to_string(log.exit_code()) + "): " +
             FirstLine(log.message());
    }
    if (!log.started()) return device.running ? "starting" : "waiting";
    if ((log.stage() == "write" || log.stage() == "verify") && log.percent() >= 0) {
      return Format("%-9s ", log.stage() == "write" ? "Writing" : "Verifying") +
             LoopFigures(log.percent(), log.bytes(), log.total(), log.stage_seconds()) + Retries(log);
    }
    return log.message() + " ...";
  }

  static std::string Retries(const DeviceLog& log) {
    return log.retries() ? Format("  (%d %s)", log.retries(), log.retries() == 1 ? "retry" : "retries") : "";
  }

  // On a terminal: one line per device, redrawn in place ten times a second.
  void Draw(bool force) {
    if (!live()) return;
    const auto now = SteadyClock::now();
    if (!force && now - last_draw_ < std::chrono::milliseconds(100)) return;
    last_draw_ = now;
    const int columns = std::max(platform::TerminalColumns(), 40);
    // The port and the serial number take at most about half the line, so
    // that the stage and its percent, which lead the state, always show.
    const size_t port_max = size_t(columns) / 4 + 2;
    constexpr size_t kSerialMax = 16;
    size_t width = 0;
    size_t serial_width = 0;
    for (const Device& device : devices_) {
      width = std::max(width, std::min(device.log.port().size(), port_max));
      serial_width = std::max(serial_width, std::min(device.log.serial().size(), kSerialMax));
    }
    std::string frame;
    if (drawn_lines_ > 0) frame += Format("\033[%dA", drawn_lines_);
    for (const Device& device : devices_) {
      std::string line = ShortenMiddle(device.log.port(), port_max);
      line.resize(width + 2, ' ');
      if (serial_width > 0) {
        std::string serial = ShortenMiddle(device.log.serial(), kSerialMax);
        serial.resize(serial_width + 2, ' ');
        line += serial;
      }
      line += State(device);
      if (static_cast<int>(line.size()) > columns - 1) line.resize(size_t(columns - 1));
      frame += "\r\033[K" + line + "\n";
    }
    std::cout << frame << std::flush;
    drawn_lines_ = int(devices_.size());
  }

  void Finished(Device& device) {
    if (options_.record.empty()) return;
    if (const std::string error = AppendRecord(options_.record, MakeRecord(image_.record, device.log)); !error.empty()) {
      record_error_ = error;
    }
  }

  void RecordNotStarted() {
    if (options_.record.empty()) return;
    for (Device& device : devices_) {
      if (device.log.message() == "not started") Finished(device);
    }
  }

  int End() {
    RecordNotStarted();
    const size_t failed = Failed();
    const int code = stopping_ ? kExitInterrupted : failed ? kExitSomeFailed : kExitSuccess;

    if (options_.output == OutputMode::Json) {
      PrintSummary(code, failed);
    } else if (human()) {
      Table();
    }
    if (!record_error_.empty()) PrintError(record_error_);
    if (code != kExitSuccess) {
      if (options_.output == OutputMode::Quiet) {
        for (const Device& device : devices_) {
          if (!device.log.ok() && !device.log.skipped()) {
            PrintError(device.log.port() + ": " + FirstLine(device.log.message()));
          }
        }
      }
      PrintError(Summary(failed, code));
    }
    return record_error_.empty() || code != kExitSuccess ? code : kExitInternal;
  }

  size_t Failed() const {
    return size_t(std::count_if(devices_.begin(), devices_.end(),
                                [](const Device& d) { return !(d.log.ok() || d.log.skipped()); }));
  }

  // The final table as JSON: the run's result, one row per device.
  void PrintSummary(int code, size_t failed) const {
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const Device& device : devices_) rows.push_back(device.log.Row());
    PrintJson({{"port", nullptr}, {"event", "result"}, {"ok", code == kExitSuccess}, {"exit_code", code},
               {"devices", rows}, {"failed", failed}, {"message", Summary(failed, code)}});
  }

  std::string Summary(size_t failed, int code) const {
    if (code == kExitInterrupted) return "interrupted; the table shows where each device stopped.";
    if (failed == 0) return "all " + std::to_string(devices_.size()) + " devices updated.";
    return std::to_string(failed) + " of " + std::to_string(devices_.size()) + " devices failed.";
  }

  void Table() {
    std::vector<std::vector<std::string>> cells = {
        {"Port", "Device", "Serial", "Result", "Stage", "Exit", "Duration", "Retries"}};
    for (const Device& device : devices_) {
      const DeviceLog& log = device.log;
      cells.push_back({log.port(), log.identity().empty() ? "-" : log.identity(),
                       log.serial().empty() ? "-" : log.serial(), log.result(),
                       log.stage().empty() ? "-" : log.stage(), std::to_string(log.exit_code()),
                       Format("%.1f s", log.elapsed()), std::to_string(log.retries())});
    }
    std::vector<size_t> widths(cells[0].size(), 0);
    for (const auto& row : cells) {
      for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
    }
    std::cout << std::endl;
    for (const auto& row : cells) {
      std::string line;
      for (size_t i = 0; i < row.size(); ++i) {
        std::string cell = row[i];
        if (i + 1 < row.size()) cell.resize(widths[i] + 2, ' ');
        line += cell;
      }
      std::cout << line << std::endl;
    }
    for (const Device& device : devices_) {
      if (device.log.ok() || device.log.message().empty() || device.log.message() == "not started") continue;
      std::cout << device.log.port() << ": " << FirstLine(device.log.message()) << std::endl;
    }
  }

  const FlashOptions& options_;
  const SessionChoices& choices_;
  const CheckedImage& image_;
  Mailbox<Letter> mailbox_;
  std::vector<Device> devices_;
  size_t jobs_ = 0;
  bool stopping_ = false;
  int drawn_lines_ = 0;
  SteadyClock::time_point last_draw_{};
  std::string record_error_;
};

// The ports where a device of the family answers, in name order: the one
// call that probes. MCU_EXT_OK, or its failure.
int32_t FindDevices(const std::string& pattern, std::vector<std::string>& found) {
  std::vector<char> names(4096);
  for (;;) {
    uint32_t count = 0;
    const int32_t result =
        MCU_Update_FindDevices(pattern.c_str(), names.data(), static_cast<uint32_t>(names.size()), &count);
    if (result == MCU_EXT_TOO_SMALL && names.size() < (1u << 24)) {
      names.resize(names.size() * 4);
      continue;
    }
    if (result != MCU_EXT_OK) return result;
    const char* name = names.data();
    for (uint32_t i = 0; i < count; ++i) {
      found.emplace_back(name);
      name += found.back().size() + 1;
    }
    return result;
  }
}

// What names one device: a device file by its resolved path, so that a link
// and its target, or two patterns that overlap, are one device and not two
// runs fighting over one port; any other name (a network port, a COM name)
// as it is written.
std::string DeviceKey(const std::string& port) {
  std::error_code error;
  const std::filesystem::path resolved = std::filesystem::canonical(platform::FilePath(port), error);
  return error ? port : resolved.string();
}

}  // namespace

bool IsAutoPort(const std::string& value) { return value == AUTO_PORT || value.starts_with("auto:"); }

// Each device traces into a file of its own, named after its port: one wire
// per file, as support reads it.
std::string PortTraceFile(const std::string& trace, const std::string& port) {
  if (trace == "-") return trace;
  std::string suffix;
  for (char c : port) suffix += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return trace + "." + suffix;
}

bool ResolvePorts(const std::vector<std::string>& values, bool all, std::vector<std::string>& ports,
                  std::string& error) {
  std::set<std::string> seen;  // DeviceKey of every port taken
  bool automatic = false;
  for (const std::string& value : values) {
    if (value.empty()) {
      error = "--port needs a device path.";
      return false;
    }
    if (IsAutoPort(value)) {
      automatic = true;
      // One device: found when its run connects (FindTheDevice), which
      // insists on exactly one answering. Every device: found here.
      if (!all) {
        if (seen.insert(value).second) ports.push_back(value);
        continue;
      }
      std::vector<std::string> found;
      if (const int32_t result = FindDevices(value, found); result != MCU_EXT_OK) {
        error = "--port " + value + ": " +
                (result == MCU_EXT_BAD_PORT_NAME ? std::string("not a port name or pattern the library understands.")
                                                 : "finding the devices failed (code " + std::to_string(result) + ").");
        return false;
      }
      if (found.empty()) {
        error = "--port " + value + " --all: " + ExplainNoneFound(value);
        return false;
      }
      for (const std::string& port : found) {
        if (seen.insert(DeviceKey(port)).second) ports.push_back(port);
      }
      continue;
    }
    const std::vector<std::string> matched = platform::ExpandPortPattern(value);
    if (matched.empty()) {
      error = "--port \"" + value + "\" matches no port.";
      return false;
    }
    for (const std::string& port : matched) {
      if (seen.insert(DeviceKey(port)).second) ports.push_back(port);
    }
  }
  if (all && !automatic) {
    error = "--all goes with --port auto (or auto:PATTERN).";
    return false;
  }
  return true;
}

bool FindTheDevice(const std::string& name, std::string& port, std::string& error) {
  std::vector<std::string> found;
  if (const int32_t result = FindDevices(name, found); result != MCU_EXT_OK) {
    error = result == MCU_EXT_BAD_PORT_NAME
                ? "cannot use the port name \"" + name + "\": " + ParsePortName(name).problem + "."
                : "looking for devices on " + name + " failed (code " + std::to_string(result) + ").";
    return false;
  }
  if (found.empty()) {
    error = ExplainNoneFound(name);
    return false;
  }
  if (found.size() > 1) {
    error = std::to_string(found.size()) + " " + FAMILY_CODE + " devices answered on " + name + ":\n";
    for (const auto& answered : found) error += "  " + answered + "\n";
    error += "Choose one with --port PATH or the " + std::string(PORT_SETTING) + " variable.";
    return false;
  }
  port = found.front();
  return true;
}

int RunFleet(const FlashOptions& options, const SessionChoices& choices, const std::vector<std::string>& ports,
             const CheckedImage& image) {
  return Fleet(options, choices, ports, image).Run();
}

}  // namespace kelvor::cli
