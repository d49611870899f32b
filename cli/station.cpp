// station: a fixture's ports, updated as boards come, until stopped. Each
// port goes waiting -> (its device answers) -> updating -> passed or failed ->
// "remove the board", and is updated again only once the port went away or a
// different serial number answers on it (a fixed adapter in the fixture).
//
// One process: the main thread watches the ports, shows and records; each
// probe and each update runs on a thread of its own with a session of its own
// (device_runs.h), its events coming back through the mailbox.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "Kelvor_MCU_Update_Ext.h"
#include "cli_platform.h"
#include "commands.h"
#include "device_identity.h"
#include "device_log.h"
#include "device_runs.h"
#include "fleet.h"
#include "port_diagnosis.h"
#include "port_watch.h"
#include "progress.h"
#include "record.h"
#include "session_settings.h"
#include "stages.h"
#include "text_format.h"

namespace kelvor::cli {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A fixed adapter is asked who is there this often while its board should be
// removed or no device answers yet; a network port backs off up to the longer.
constexpr milliseconds kProbeEvery{1500};
constexpr milliseconds kNetworkProbeMax{4000};
// The main thread looks at the interrupt flags this often while all waits,
// and redraws a terminal this often while an update runs.
constexpr milliseconds kIdleTick{250};
constexpr milliseconds kBusyTick{100};

bool IsNetworkPort(const std::string& value) { return value.find("://") != std::string::npos; }

// The glob a --port value watches: "auto:GLOB" and a plain GLOB alike; the
// probe is what asks whether a device of the family answers.
std::string PatternOf(const std::string& value) { return value.starts_with("auto:") ? value.substr(5) : value; }

std::string Today() {
  const auto day = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  const std::chrono::year_month_day date{day};
  return Format("%04d-%02u-%02u", int(date.year()), unsigned(date.month()), unsigned(date.day()));
}

std::string SerialOf(const nlohmann::ordered_json& identity) {
  if (!identity.contains("device_info") || !identity["device_info"].is_object()) return {};
  return identity["device_info"].value("text_d", "");
}

// The serial numbers that passed today in an earlier run's records.
std::set<std::string> PassedToday(const std::string& file) {
  std::set<std::string> serials;
  std::ifstream in(platform::FilePath(file));
  const std::string today = Today();
  std::string line;
  while (std::getline(in, line)) {
    const nlohmann::ordered_json record = nlohmann::ordered_json::parse(line, nullptr, false);
    if (!record.is_object() || !record.value("time", "").starts_with(today) || record.value("result", "") != "ok") {
      continue;
    }
    if (record.contains("device") && record["device"].is_object()) {
      if (std::string serial = SerialOf(record["device"]); !serial.empty()) serials.insert(serial);
    }
  }
  return serials;
}

// What a probe found on a port: the device's identity, or none answered.
struct Probe {
  bool answered = false;
  nlohmann::ordered_json identity;
  std::string serial;
};

Probe ProbePort(const std::string& port, const SessionChoices& choices) {
  Probe probe;
  Session session;
  if (session.Create(port, choices) != MCU_SESSION_OK) return probe;
  if (MCU_Session_Connect(session.get()) != MCU_CONNECT_OK) return probe;
  std::string error;
  if (const std::optional<DeviceIdentity> identity = ReadIdentity(session.get(), port, error)) {
    probe.answered = true;
    probe.identity = IdentityJson(*identity);
    probe.serial = SerialOf(probe.identity);
  }
  (void)session.DisconnectAndTraceProblem();
  return probe;
}

// From the threads to the main thread.
struct Letter {
  enum class Kind { PortsChanged, Probed, Event, Ended } kind = Kind::PortsChanged;
  std::string port;
  Probe probe;
  nlohmann::ordered_json event;
  int exit_code = 0;
};

enum class State { Waiting, Updating, Remove };

// The main thread's view of a port: only the main thread touches it.
struct Port {
  explicit Port(std::string port_name, bool network_port)
      : name(std::move(port_name)), network(network_port), log(name) {}
  std::string name;
  bool network = false;
  bool present = false;
  State state = State::Waiting;
  std::thread thread;  // the probe or the update under way
  bool busy = false;
  bool probing = false;
  SteadyClock::time_point next_probe{};
  milliseconds backoff = kProbeEvery;
  std::string serial;          // the unit on it (updating, or to be removed)
  nlohmann::ordered_json identity;
  DeviceLog log;               // the current or last update's
  std::string outcome;         // "passed", "failed: write: ...", "refused: ..."
  bool outcome_ok = false;
  int last_tenth = -1;
};

class Station {
 public:
  Station(const StationOptions& options, const SessionChoices& choices, const CheckedImage& image)
      : options_(options), flash_(options.flash), choices_(choices), image_(image) {
    probe_choices_ = choices;
    probe_choices_.trace.clear();  // a trace is each update's, one wire per file
    if (options.once_per_serial && !flash_.record.empty()) passed_serials_ = PassedToday(flash_.record);
    for (const std::string& value : flash_.ports) {
      if (IsNetworkPort(value)) {
        Port& port = AddPort(value, true);
        port.present = true;
      } else {
        patterns_.push_back(PatternOf(value));
      }
    }
  }

  ~Station() {
    for (auto& [name, port] : ports_) {
      if (port->thread.joinable()) port->thread.detach();  // only after a second interrupt
    }
  }

  int Run() {
    platform::TakeSecondInterrupt();
    platform::PortWatch watch(patterns_);
    std::thread watcher([this, &watch] {
      while (watch.WaitForChange()) mailbox_.Post({Letter::Kind::PortsChanged, {}, {}, {}, 0});
    });
    started_ = SteadyClock::now();
    Say({{"event", "station"}, {"status", "started"}, {"patterns", flash_.ports}},
        "Station: watching " + Join(flash_.ports) + " (Ctrl-C stops after the running updates)");
    Rescan();
    while (true) {
      StopIfOutputLost();
      if (platform::InterruptedAgain()) EndAtOnce(watch, watcher);
      if (platform::Interrupted() && !stopping_) BeginStop();
      if (stopping_ && Busy() == 0) break;
      if (!stopping_) StartDue();
      Pump(Busy() > 0 ? kBusyTick : kIdleTick);
      Draw(false);
    }
    watch.Cancel();
    watcher.join();
    return End();
  }

 private:
  bool human() const { return flash_.output == OutputMode::Terminal || flash_.output == OutputMode::Plain; }
  bool live() const { return flash_.output == OutputMode::Terminal; }

  static std::string Join(const std::vector<std::string>& values) {
    std::string text;
    for (const std::string& value : values) text += (text.empty() ? "" : ", ") + value;
    return text;
  }

  Port& AddPort(const std::string& name, bool network) {
    auto [it, added] = ports_.try_emplace(name, nullptr);
    if (added) {
      it->second = std::make_unique<Port>(name, network);
      order_.push_back(it->second.get());
    }
    return *it->second;
  }

  size_t Busy() const {
    return size_t(std::count_if(order_.begin(), order_.end(), [](const Port* p) { return p->busy; }));
  }

  // The ports the patterns name now; one that went away is waiting again, or
  // failed if its update was under way (the update itself says so shortly).
  void Rescan() {
    std::set<std::string> now;
    for (const std::string& pattern : patterns_) {
      for (const std::string& name : platform::ExpandPortPattern(pattern)) {
        if (platform::PortPresent(name)) now.insert(name);
      }
    }
    for (const std::string& name : now) {
      Port& port = AddPort(name, false);
      if (port.present) continue;
      port.present = true;
      port.next_probe = SteadyClock::now();
      port.backoff = kProbeEvery;
      Say(port, {{"event", "port"}, {"status", "present"}}, "port present");
    }
    for (Port* port : order_) {
      if (port->network || !port->present || now.count(port->name)) continue;
      port->present = false;
      if (port->state == State::Remove) {
        port->state = State::Waiting;
        port->serial.clear();
      }
      Say(*port, {{"event", "port"}, {"status", "gone"}}, "port gone");
    }
  }

  // Probes every port that is due for one.
  void StartDue() {
    const auto now = SteadyClock::now();
    const size_t jobs = std::min(flash_.jobs > 0 ? size_t(flash_.jobs) : kMaxLiveSessions, kMaxLiveSessions / 2);
    // A probe may turn into an update: it counts as one against --jobs.
    size_t taken = Busy();
    for (Port* port : order_) {
      if (taken >= jobs) return;  // the others wait their turn
      if (!port->present || port->busy || port->state == State::Updating || now < port->next_probe) continue;
      StartProbe(*port);
      ++taken;
    }
  }

  void StartProbe(Port& port) {
    if (port.thread.joinable()) port.thread.join();
    try {
      port.thread = std::thread([this, name = port.name] {
        Letter letter{Letter::Kind::Probed, name, {}, {}, 0};
        letter.probe = ProbePort(name, probe_choices_);
        mailbox_.Post(std::move(letter));
      });
    } catch (const std::system_error&) {
      port.next_probe = SteadyClock::now() + kProbeEvery;
      return;
    }
    port.busy = true;
    port.probing = true;
  }

  void Probed(Port& port, const Probe& probe) {
    port.busy = false;
    port.probing = false;
    port.thread.join();
    const auto now = SteadyClock::now();
    if (!probe.answered || probe.serial.empty() || (port.state == State::Remove && probe.serial == port.serial)) {
      // Nobody, or the same board still there: asked again later.
      port.next_probe = now + port.backoff;
      if (port.network && !probe.answered) port.backoff = std::min(port.backoff * 2, kNetworkProbeMax);
      return;
    }
    port.backoff = kProbeEvery;
    if (stopping_ || !port.present) return;
    port.serial = probe.serial;
    port.identity = probe.identity;
    if (options_.once_per_serial && passed_serials_.count(probe.serial)) {
      Refuse(port);
      return;
    }
    if (units_.count(probe.serial) && options_.once_per_serial) {
      Refuse(port);
      return;
    }
    StartUpdate(port);
  }

  // A serial number that passed today already: not updated, but recorded.
  void Refuse(Port& port) {
    ++refused_;
    port.log = DeviceLog(port.name);
    port.log.Feed({{"event", "stage"}, {"status", "end"}, {"stage", "connect"}, {"port", port.name},
                   {"device", port.identity}});
    const std::string message = "refused: serial number " + port.serial +
                                " passed today already or is being updated (--once-per-serial): a duplicate "
                                "serial number; not updated. Remove the board.";
    port.log.Feed({{"event", "result"}, {"ok", false}, {"stage", "connect"}, {"exit_code", kExitSomeFailed},
                   {"message", message}});
    nlohmann::ordered_json record = MakeRecord(image_.record, port.log);
    record["result"] = "refused";
    record["reason"] = "duplicate serial";
    Record(record);
    port.state = State::Remove;
    port.outcome = "refused: duplicate serial";
    port.outcome_ok = false;
    last_failure_ = port.name + ": " + message;
    port.next_probe = SteadyClock::now() + kProbeEvery;
    Say(port, {{"event", "refused"}, {"reason", "duplicate serial"}, {"message", message}}, message);
  }

  void StartUpdate(Port& port) {
    if (port.thread.joinable()) port.thread.join();
    port.log = DeviceLog(port.name);
    port.last_tenth = -1;
    const std::string expected = port.serial;
    try {
      port.thread = StartDeviceRun(
          flash_, choices_, port.name, image_,
          [this, name = port.name](nlohmann::ordered_json event) {
            mailbox_.Post({Letter::Kind::Event, name, {}, std::move(event), 0});
          },
          [this, name = port.name](int code) { mailbox_.Post({Letter::Kind::Ended, name, {}, {}, code}); },
          // Another board put in since the probe is not the one this port's
          // screen line and record name: it fails here, before any change.
          [expected](const DeviceIdentity& identity) -> std::string {
            const std::string serial = SerialOf(IdentityJson(identity));
            return serial == expected ? std::string()
                                      : "a different board (serial " + serial + ") answered than " + expected +
                                            " a moment before; remove it and put the board in again.";
          });
    } catch (const std::system_error& e) {
      port.next_probe = SteadyClock::now() + kProbeEvery;
      last_failure_ = port.name + ": cannot start a thread: " + e.what();
      return;
    }
    units_.insert(port.serial);
    port.busy = true;
    port.state = State::Updating;
    Say(port, {{"event", "unit"}, {"status", "begin"}, {"device", port.identity}},
        "updating");
  }

  void Pump(milliseconds limit) {
    for (Letter& letter : mailbox_.Take(limit)) {
      if (letter.kind == Letter::Kind::PortsChanged) {
        Rescan();
        continue;
      }
      const auto found = ports_.find(letter.port);
      if (found == ports_.end()) continue;
      Port& port = *found->second;
      switch (letter.kind) {
        case Letter::Kind::Probed: Probed(port, letter.probe); break;
        case Letter::Kind::Event: Handle(port, std::move(letter.event)); break;
        case Letter::Kind::Ended: Ended(port, letter.exit_code); break;
        case Letter::Kind::PortsChanged: break;
      }
    }
  }

  void Handle(Port& port, nlohmann::ordered_json event) {
    port.log.Feed(event);
    if (flash_.output == OutputMode::Json) {
      event.erase("schema");
      nlohmann::ordered_json tagged = {{"port", port.name}, {"serial", port.serial}};
      event.erase("port");
      tagged.update(event);
      PrintJson(tagged);
      return;
    }
    if (flash_.output != OutputMode::Plain) return;  // a terminal shows it at the next redraw
    const std::string kind = event.value("event", "");
    std::string text;
    if (kind == "stage" && event.value("status", "") == "begin") {
      text = event.value("message", "");
    } else if (kind == "progress") {
      const int tenth = port.log.percent() / 10;
      if (tenth == port.last_tenth) return;
      port.last_tenth = tenth;
      text = Format("%s %d%%", port.log.stage().c_str(), port.log.percent());
    } else if (kind == "retry") {
      text = "retrying block " + std::to_string(event.value("block", 0ull)) + ": " + event.value("message", "");
    } else if (kind == "warning") {
      text = "warning: " + FirstLine(event.value("message", ""));
    }
    if (!text.empty()) std::cout << port.name << " " << port.serial << ": " << text << std::endl;
  }

  void Ended(Port& port, int code) {
    port.thread.join();
    port.busy = false;
    port.log.Lost(code);  // only when it said nothing of its end
    const bool gone = !port.present || platform::PortVanished(port.name);
    Finish(port, gone);
  }

  // An update ended: counted, recorded, shown; the board is to be removed.
  void Finish(Port& port, bool gone) {
    nlohmann::ordered_json record = MakeRecord(image_.record, port.log);
    std::string message = FirstLine(port.log.message());
    if (port.log.ok()) {
      ++passed_;
      passed_serials_.insert(port.serial);
      port.outcome = "passed";
      port.outcome_ok = true;
    } else {
      if (gone) {
        message = "the adapter was unplugged during the " + port.log.stage() + " stage: " + message;
        record["message"] = message;
        record["unplugged"] = true;
      }
      if (port.log.exit_code() == kExitInterrupted) {
        interrupted_ = true;
      } else {
        ++failed_;
      }
      port.outcome = "failed: " + port.log.stage() + ": " + message;
      port.outcome_ok = false;
      last_failure_ = port.name + " " + port.serial + ": " + port.log.stage() + ": " + message;
      // Failed units may be tried again: only a pass uses up the serial number.
      units_.erase(port.serial);
    }
    Record(record);
    port.state = State::Remove;
    port.next_probe = SteadyClock::now() + kProbeEvery;
    if (gone && port.present) {
      port.present = false;
      port.state = State::Waiting;
    }
    Say(port,
        {{"event", "unit"}, {"status", "end"}, {"ok", port.log.ok()}, {"result", port.log.result()},
         {"stage", port.log.stage()}, {"exit_code", port.log.exit_code()}, {"message", message}},
        port.log.ok() ? "passed; remove the board" : "failed at " + port.log.stage() + ": " + message +
                                                         (gone ? "" : "; remove the board"));
    if (gone) Rescan();
  }

  void Record(const nlohmann::ordered_json& record) {
    if (flash_.record.empty()) return;
    if (const std::string error = AppendRecord(flash_.record, record); !error.empty()) {
      record_error_ = error;
      PrintError(error);
    }
  }

  // A station event: a JSON line, or one plain line naming the port.
  void Say(const nlohmann::ordered_json& event, const std::string& text) {
    if (flash_.output == OutputMode::Json) {
      nlohmann::ordered_json tagged = {{"port", nullptr}};
      tagged.update(event);
      PrintJson(tagged);
    } else if (flash_.output == OutputMode::Plain || (live() && drawn_lines_ == 0)) {
      std::cout << text << std::endl;
    }
  }

  void Say(const Port& port, const nlohmann::ordered_json& event, const std::string& text) {
    if (flash_.output == OutputMode::Json) {
      nlohmann::ordered_json tagged = {{"port", port.name}, {"serial", port.serial.empty() ? nlohmann::ordered_json()
                                                                                           : nlohmann::ordered_json(port.serial)}};
      tagged.update(event);
      PrintJson(tagged);
    } else if (flash_.output == OutputMode::Plain) {
      std::cout << port.name << (port.serial.empty() ? "" : " " + port.serial) << ": " << text << std::endl;
    }
  }

  // The first Ctrl-C: no new update starts; the running ones finish.
  void BeginStop() {
    stopping_ = true;
    const size_t running = size_t(
        std::count_if(order_.begin(), order_.end(), [](const Port* p) { return p->state == State::Updating; }));
    const std::string text = "interrupted by " + std::string(platform::InterruptName()) + ": " +
                             (running ? "stopping after the " + std::to_string(running) +
                                            " running update(s) finish (a second interrupt stops them at once)"
                                      : std::string("stopping"));
    if (flash_.output == OutputMode::Json) {
      PrintJson({{"port", nullptr}, {"event", "interrupt"}, {"running", running}, {"message", text}});
    } else {
      status_note_ = text;
      Draw(true);
      if (!live()) std::cerr << "kelvor-mcu-update: " << text << std::endl;
    }
  }

  // The second Ctrl-C: every live session is asked to stop, each running
  // update is recorded where it is, and the process ends at once.
  [[noreturn]] void EndAtOnce(platform::PortWatch& watch, std::thread& watcher) {
    StopEverySession();
    Pump(milliseconds(0));
    for (Port* port : order_) {
      if (port->state != State::Updating || !port->busy) continue;
      port->log.EndedAtOnce();
      interrupted_ = true;
      nlohmann::ordered_json record = MakeRecord(image_.record, port->log);
      Record(record);
      Say(*port,
          {{"event", "unit"}, {"status", "end"}, {"ok", false}, {"result", "interrupted"}, {"stage", port->log.stage()},
           {"exit_code", kExitInterrupted}, {"message", port->log.message()}},
          "interrupted at " + port->log.stage() + ": ended at once");
    }
    watch.Cancel();
    watcher.join();
    // The update threads are left inside their steps: the process ends here.
    if (!interrupted_) {
      const int code = End();
      std::cout.flush();
      std::_Exit(code);
    }
    Summary(kExitInterrupted);
    std::cout.flush();
    platform::EndByInterrupt();
  }

  std::string StateText(const Port& port) const {
    if (!port.present && port.state != State::Updating) return "waiting (no port)";
    switch (port.state) {
      case State::Waiting: return port.probing ? "waiting: asking who is there" : "waiting for a board";
      case State::Updating: {
        const DeviceLog& log = port.log;
        if ((log.stage() == "write" || log.stage() == "verify") && log.percent() >= 0) {
          return "updating: " + Format("%-9s ", log.stage() == "write" ? "Writing" : "Verifying") +
                 LoopFigures(log.percent(), log.bytes(), log.total(), log.stage_seconds());
        }
        return "updating: " + (log.stage().empty() ? std::string("connect") : log.stage()) + " ...";
      }
      case State::Remove: return port.outcome + " -- remove the board";
    }
    return {};
  }

  double UnitsPerHour() const {
    const double hours = std::chrono::duration<double>(SteadyClock::now() - started_).count() / 3600.0;
    return hours > 0 ? double(passed_) / hours : 0.0;
  }

  std::string Counters() const {
    return Format("passed %zu  failed %zu  refused %zu  %.0f units/hour", passed_, failed_, refused_,
                  UnitsPerHour());
  }

  // On a terminal: one line per port, the counters and the last failure,
  // redrawn in place.
  void Draw(bool force) {
    if (!live()) return;
    const auto now = SteadyClock::now();
    if (!force && now - last_draw_ < kBusyTick) return;
    last_draw_ = now;
    const int columns = std::max(platform::TerminalColumns(), 40);
    const size_t port_max = size_t(columns) / 4 + 2;
    constexpr size_t kSerialMax = 16;
    size_t width = 0;
    for (const Port* port : order_) width = std::max(width, std::min(port->name.size(), port_max));
    std::vector<std::string> lines;
    for (const Port* port : order_) {
      std::string line = ShortenMiddle(port->name, port_max);
      line.resize(width + 2, ' ');
      std::string serial = ShortenMiddle(port->serial, kSerialMax);
      serial.resize(kSerialMax + 2, ' ');
      lines.push_back(line + serial + StateText(*port));
    }
    if (order_.empty()) lines.push_back("waiting for a port on " + Join(patterns_));
    lines.push_back(Counters());
    lines.push_back("last failure: " + (last_failure_.empty() ? std::string("none") : last_failure_));
    if (!status_note_.empty()) lines.push_back(status_note_);
    std::string frame;
    if (drawn_lines_ > 0) frame += Format("\033[%dA", drawn_lines_);
    for (std::string& line : lines) {
      if (static_cast<int>(line.size()) > columns - 1) line.resize(size_t(columns - 1));
      frame += "\r\033[K" + line + "\n";
    }
    frame += "\033[J";
    std::cout << frame << std::flush;
    drawn_lines_ = int(lines.size());
  }

  int Code() const {
    if (interrupted_) return kExitInterrupted;
    return failed_ + refused_ > 0 ? kExitSomeFailed : kExitSuccess;
  }

  void Summary(int code) {
    const std::string text = Format("%zu passed, %zu failed, %zu refused.", passed_, failed_, refused_);
    if (flash_.output == OutputMode::Json) {
      PrintJson({{"port", nullptr}, {"event", "result"}, {"ok", code == kExitSuccess}, {"exit_code", code},
                 {"passed", passed_}, {"failed", failed_}, {"refused", refused_}, {"message", text}});
    } else if (human()) {
      Draw(true);
      std::cout << "Station stopped: " << text << std::endl;
    }
  }

  int End() {
    const int code = Code();
    Summary(code);
    if (!record_error_.empty()) PrintError(record_error_);
    return record_error_.empty() || code != kExitSuccess ? code : kExitInternal;
  }

  const StationOptions& options_;
  const FlashOptions& flash_;
  const SessionChoices& choices_;
  SessionChoices probe_choices_;
  const CheckedImage& image_;
  std::vector<std::string> patterns_;
  std::map<std::string, std::unique_ptr<Port>> ports_;
  std::vector<Port*> order_;  // as they appeared: the screen's rows
  Mailbox<Letter> mailbox_;
  std::set<std::string> passed_serials_;  // today's, from the record file and this run
  std::set<std::string> units_;           // being updated or passed in this run
  size_t passed_ = 0;
  size_t failed_ = 0;
  size_t refused_ = 0;
  bool interrupted_ = false;
  bool stopping_ = false;
  std::string last_failure_;
  std::string status_note_;
  std::string record_error_;
  SteadyClock::time_point started_{};
  SteadyClock::time_point last_draw_{};
  int drawn_lines_ = 0;
};

}  // namespace

int RunStation(const StationOptions& options) {
  // The first interrupt only stops new updates; the running ones finish
  // (FlashOptions::finish_on_first_interrupt). The second asks every session.
  platform::CatchInterrupts(nullptr);
  const FlashOptions& flash = options.flash;
  const OutputMode output = flash.output;
  if (flash.ports.empty()) return UsageError(output, "station needs --port: a glob such as 'auto:/dev/serial/by-id/*'.");
  for (const std::string& value : flash.ports) {
    if (value.empty() || value == AUTO_PORT) {
      return UsageError(output, "station --port takes a path or a glob (auto:GLOB), not \"" + value + "\".");
    }
  }
  if (options.once_per_serial && flash.record.empty()) {
    return UsageError(output, "--once-per-serial goes with --record FILE, where the serial numbers are kept.");
  }
  const SessionChoices choices = ReadSessionChoices(flash.trace, true, flash.retries);
  if (!flash.record.empty()) {
    if (const std::string why = platform::WriteDenied(flash.record); !why.empty()) {
      return UsageError(output, "--record " + flash.record + ": cannot write it: " + why + ".");
    }
  }
  if (const std::string problem = KeysProblem(choices); !problem.empty()) return UsageError(output, problem);

  CheckedImage image;
  {
    const std::unique_ptr<Reporter> reporter =
        output == OutputMode::Json ? MakeJsonReporter([](nlohmann::ordered_json event) { PrintJson(event); }, true)
                                   : MakeReporter(output == OutputMode::Terminal ? OutputMode::Plain : output, {});
    if (const int code = LoadImageOnce(flash, choices, *reporter, image); code != kExitSuccess) return code;
  }
  // From here the station says what an interrupt does.
  platform::NoticeOnFirstInterrupt(nullptr);
  if (platform::Interrupted()) {
    PrintError("interrupted before any device was touched.");
    return kExitInterrupted;
  }
  return Station(options, choices, image).Run();
}

}  // namespace kelvor::cli
