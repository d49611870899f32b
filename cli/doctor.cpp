// doctor: why a port does not answer. The checks run in order, from "the port
// exists" to "a device answers"; each says what it found and, when something
// is wrong, the fix. A check that an earlier failure makes meaningless is
// skipped, saying why.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <iostream>
#include <optional>

#include <nlohmann/json.hpp>

#include "Kelvor_MCU_Update_Ext.h"
#include "commands.h"
#include "device_identity.h"
#include "doctor_platform.h"
#include "fleet.h"
#include "host_lookup.h"
#include "latency_warning.h"
#include "port_diagnosis.h"
#include "port_list.h"
#include "port_name.h"
#include "progress.h"
#include "protocol.h"
#include "session_settings.h"
#include "stages.h"

namespace kelvor::cli {
namespace {

// What a quiet listen on the line showed.
enum class LineKind {
  Quiet,     // nothing arrived
  Frames,    // bytes with a frame start before a frame end
  NoFrames,  // bytes, but no frame in them
};

// Frames needs a frame start byte with a frame end somewhere after it. An end before any start, or
// a start with no end after it, counts as NoFrames: the bytes [END, START] give NoFrames.
LineKind ClassifyLine(const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return LineKind::Quiet;
  const auto start = std::find(bytes.begin(), bytes.end(), FRAME_START);
  if (start != bytes.end() && std::find(start, bytes.end(), FRAME_END) != bytes.end()) return LineKind::Frames;
  return LineKind::NoFrames;
}

const char* StatusName(CheckStatus status) {
  switch (status) {
    case CheckStatus::Ok: return "ok";
    case CheckStatus::Warn: return "warn";
    case CheckStatus::Fail: return "fail";
    case CheckStatus::Skip: return "skip";
  }
  // Reached only for a value outside the four enumerators, which then reads as fail.
  return "fail";
}

constexpr uint32_t kLineBaud = 115200;
// A one-second listen at the standard rate. The retries at other rates take 400 ms each, so the
// five of them add at most two seconds.
constexpr uint32_t kListenMs = 1000;
// Tried when data arrives without frames, a short listen each: the rates a
// device or a console is commonly left at.
constexpr uint32_t kOtherBauds[] = {9600, 19200, 38400, 57600, 230400};
constexpr uint32_t kOtherBaudListenMs = 400;
// The library's own connect gives up after 3 s.
constexpr uint32_t kTcpConnectMs = 3000;

// Pairs a check's name, used both in the printed report and in the JSON, with its outcome.
struct Check {
  std::string name;
  CheckResult result;
};

struct PortReport {
  std::string port;
  std::vector<Check> checks;
  std::optional<DeviceIdentity> identity;
  // Set only when the device check connected and read a full identity.
  bool answered = false;
};

CheckResult Skipped(const std::string& why) { return {CheckStatus::Skip, why, {}}; }

bool Failed(const CheckResult& result) { return result.status == CheckStatus::Fail; }

// Prints at most `count` bytes as upper-case hex pairs separated by spaces, and adds " ..." when
// more arrived: the bytes 0x01 0xAB 0xFF with count 16 give "01 AB FF".
std::string Hex(const std::vector<uint8_t>& bytes, size_t count) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < std::min(count, bytes.size()); ++i) {
    if (i) text += ' ';
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text + (bytes.size() > count ? " ..." : "");
}

CheckResult LatencyCheck(const std::string& port) {
  const std::optional<::kelvor::platform::LatencyTimer> timer = ::kelvor::platform::AdapterLatencyTimer(port);
  // A port without an adapter latency timer is skipped, not failed.
  if (!timer) return Skipped("the port has no adapter latency timer (not an adapter with one, or a virtual port)");
  const std::string value = "the adapter's latency timer is " + std::to_string(timer->ms) + " ms";
  // A timer at or under kLatencyTimerLimitMs is fine. One above it is only a warning, since the
  // device still answers.
  if (timer->ms <= kLatencyTimerLimitMs) return {CheckStatus::Ok, value, {}};
  return {CheckStatus::Warn, value + ": it slows every exchange of an update (it does not stop a device answering)",
          platform::LatencyTimerFix(port, *timer)};
}

CheckResult LineCheck(const std::string& path) {
  const platform::LineSample sample = platform::ListenToLine(path, kLineBaud, kListenMs);
  // A line that cannot be opened fails this check, and LocalChecks then skips the device check.
  if (!sample.opened) {
    return {CheckStatus::Fail, "cannot open " + path + " at 115200 8N1: " + sample.problem,
            "Is it a serial port? `kelvor-mcu-update ports` lists them."};
  }
  switch (ClassifyLine(sample.bytes)) {
    case LineKind::Quiet:
      return {CheckStatus::Ok, "quiet line: nothing arrived in 1 s at 115200 8N1 (a device speaks only when asked)",
              {}};
    case LineKind::Frames:
      // Unasked frames are a warning, not a failure, so the device check still runs after this.
      return {CheckStatus::Warn,
              "frames arrive without being asked for (" + std::to_string(sample.bytes.size()) +
                  " bytes): something else on the line talks to the device",
              "Find the other host or program on the line and stop it."};
    case LineKind::NoFrames: break;
  }
  std::string detail = "data but no frames: " + std::to_string(sample.bytes.size()) +
                       " bytes arrived unasked at 115200 8N1 (" + Hex(sample.bytes, 16) +
                       ") without a frame's start and end bytes";
  std::string fix =
      "It looks like another baud rate or another protocol: a device left at another rate, a console, "
      "or another kind of device on this port.";
  // Other rates are tried only where the platform says the baud rate matters for this path. The
  // first rate at which frames arrive is named in the fix; if none is found, only the general
  // advice remains.
  if (platform::BaudRateMatters(path)) {
    for (const uint32_t baud : kOtherBauds) {
      if (ClassifyLine(platform::ListenToLine(path, baud, kOtherBaudListenMs).bytes) == LineKind::Frames) {
        fix += " At " + std::to_string(baud) + " baud frames arrive: the device may be set to that rate; "
               "set it back to 115200.";
        break;
      }
    }
  }
  // Every no-frames result ends with the hint to choose the device's port.
  return {CheckStatus::Warn, detail, fix + " Choose the device's port with --port PATH."};
}

// Connects as info does; `check` is the device check, and for an RFC 2217
// port `settings` the line-settings check (the library sets the line while
// opening the port, so an open that fails after the connection was accepted
// is the server refusing the settings).
void DeviceCheck(const std::string& port, PortReport& report, CheckResult* settings) {
  const SessionChoices choices = ReadSessionChoices(std::nullopt, false);
  Session session;
  CheckResult check;
  // A session that cannot even be created fails the check, and only a bad port name gets an
  // explanation of why it would not open.
  if (const int32_t made = session.Create(port, choices); made != MCU_SESSION_OK) {
    check = {CheckStatus::Fail, "the library could not make a session for " + port + ": " +
                                    MCU_Session_ResultText(MCU_OP_SESSION, made),
             made == MCU_SESSION_BAD_PORT_NAME ? ExplainOpenFailure(port) : std::string()};
  } else {
    const int32_t result = MCU_Session_Connect(session.get());
    // The settings check is read from the same connect result. Only a port-open failure counts
    // against the server; any other result, no device included, means the line settings were
    // accepted.
    if (settings) {
      *settings = result == MCU_CONNECT_PORT_FAILED
                      ? CheckResult{CheckStatus::Fail,
                                    "the server did not confirm 115200 8N1 through the com port control option",
                                    "Serve the port with the Telnet com port control option (ser2net: the "
                                    "telnet(rfc2217) filter), or use socket://HOST:PORT for a raw TCP port."}
                      : CheckResult{CheckStatus::Ok, "the server set the line to 115200 8N1", {}};
    }
    switch (result) {
      case MCU_CONNECT_OK: {
        std::string error;
        // Connecting alone does not pass the check: every identity query must also succeed.
        // Otherwise the check fails with that query's error and answered stays false.
        report.identity = ReadIdentity(session.get(), port, error);
        check = report.identity ? CheckResult{CheckStatus::Ok, "a device answers: " + IdentitySummary(*report.identity), {}}
                                : CheckResult{CheckStatus::Fail, "a device answered, then: " + error,
                                              "Check the cable and try again."};
        report.answered = report.identity.has_value();
        break;
      }
      case MCU_CONNECT_PORT_FAILED:
        check = {CheckStatus::Fail, "the library could not open " + port, ExplainOpenFailure(port)};
        break;
      case MCU_CONNECT_NO_DEVICE:
        check = {CheckStatus::Fail, std::string("no ") + FAMILY_CODE + " device answered on " + port,
                 ExplainNoDevice(session.get(), port)};
        break;
      default:
        check = {CheckStatus::Fail, "connecting failed (code " + std::to_string(result) + ")", {}};
    }
  }
  // One device check is appended per call, whichever branch ran.
  report.checks.push_back({"device", check});
}

// Runs the local-port checks in order. The first blocking failure fills every later check with a
// skip that names the reason, so a local port's report lists the same seven checks every time.
void LocalChecks(const std::string& port, PortReport& report) {
  const std::string path = platform::DoctorDevicePath(port);
  auto add = [&report](const char* name, CheckResult result) { report.checks.push_back({name, std::move(result)}); };
  auto skip_rest = [&add](std::initializer_list<const char*> names, const std::string& why) {
    for (const char* name : names) add(name, Skipped(why));
  };
  CheckResult exists = platform::CheckPortExists(path);
  // Only a passing check is prefixed with the name-to-path mapping; a failing one keeps the
  // platform's own detail.
  if (path != port && exists.status == CheckStatus::Ok) exists.detail = port + " stands for " + path + "; " + exists.detail;
  const bool missing = Failed(exists);
  add("exists", std::move(exists));
  if (missing) return skip_rest({"access", "held", "modem_manager", "latency", "line", "device"}, "the port does not exist");
  CheckResult access = platform::CheckPortAccess(path);
  const bool denied = Failed(access);
  add("access", std::move(access));
  if (denied) return skip_rest({"held", "modem_manager", "latency", "line", "device"}, "this user cannot open the port");
  // CheckPortHeld sets locked through its out-parameter. held, modem_manager and latency all run
  // before locked is acted on, so a held port still gets those three checks.
  bool locked = false;
  add("held", platform::CheckPortHeld(path, locked));
  add("modem_manager", platform::CheckModemManager(path));
  add("latency", LatencyCheck(path));
  if (locked) return skip_rest({"line", "device"}, "another program holds the port");
  // Copied rather than moved into the report, because its status is read afterwards.
  const CheckResult line = LineCheck(path);
  add("line", line);
  if (Failed(line)) return skip_rest({"device"}, "the line could not be opened");
  DeviceCheck(port, report, nullptr);
}

void NetworkChecks(const std::string& port, const PortName& name, PortReport& report) {
  auto add = [&report](const char* check, CheckResult result) { report.checks.push_back({check, std::move(result)}); };
  const bool telnet = name.kind == PortKind::Rfc2217;
  const std::string where = name.host + " port " + std::to_string(name.tcp_port);
  const ::kelvor::platform::HostLookup lookup = ::kelvor::platform::LookUpHost(name.host, name.tcp_port);
  // Without an address, resolve fails and every later check is skipped with the same reason.
  if (lookup.addresses.empty()) {
    add("resolve", {CheckStatus::Fail, "cannot resolve " + name.host + " (" + lookup.problem + ")",
                    "Check the host name, or give the address instead."});
    add("connect", Skipped("the host name has no address"));
    if (telnet) add("rfc2217", Skipped("the host name has no address"));
    add("device", Skipped("the host name has no address"));
    return;
  }
  add("resolve", {CheckStatus::Ok, name.host + " resolves (" + std::to_string(lookup.addresses.size()) +
                                       (lookup.addresses.size() == 1 ? " address)" : " addresses)"),
                  {}});
  std::string problem;
  // Each resolved address is tried in turn until one accepts. The problem kept is the last one
  // tried, so with two addresses both refused the report shows the second one's reason.
  for (const ::kelvor::platform::HostAddress& address : lookup.addresses) {
    problem = platform::TcpConnectProblem(address, kTcpConnectMs);
    if (problem.empty()) break;
  }
  if (!problem.empty()) {
    add("connect", {CheckStatus::Fail, "nothing accepted a connection at " + where + ": " + problem,
                    "Check that the port server (ser2net) runs there and serves the device on that TCP port, "
                    "and that no firewall is in between."});
    if (telnet) add("rfc2217", Skipped("no connection"));
    add("device", Skipped("no connection"));
    return;
  }
  add("connect", {CheckStatus::Ok, "the connection to " + where + " is accepted", {}});
  // The rfc2217 result comes out of DeviceCheck but must come before device in the report. Its
  // position is therefore noted before the device check is appended, and it is inserted there
  // afterwards.
  CheckResult settings;
  const size_t at = report.checks.size();
  DeviceCheck(port, report, telnet ? &settings : nullptr);
  if (telnet) report.checks.insert(report.checks.begin() + static_cast<std::ptrdiff_t>(at), {"rfc2217", settings});
}

PortReport Examine(const std::string& named) {
  PortReport report;
  report.port = named;
  const PortName name = ParsePortName(named);
  // An unusable name gives a report holding only the name check.
  if (name.kind == PortKind::Invalid) {
    report.checks.push_back({"name", {CheckStatus::Fail, "cannot use the port name \"" + named + "\": " + name.problem,
                                      "Name a device path, COMn, socket://HOST:PORT or rfc2217://HOST:PORT."}});
    return report;
  }
  if (name.kind == PortKind::Auto) {
    std::string found, error;
    // When FindTheDevice fails, the report holds only the find check. Otherwise the report carries
    // the found port rather than the name given, and the local checks follow.
    if (!FindTheDevice(named, found, error)) {
      report.checks.push_back({"find", {CheckStatus::Fail, "no one device found by " + named, error}});
      return report;
    }
    report.checks.push_back({"find", {CheckStatus::Ok, named + " found " + found, {}}});
    report.port = found;
    LocalChecks(found, report);
    return report;
  }
  if (name.kind == PortKind::Socket || name.kind == PortKind::Rfc2217) NetworkChecks(named, name, report);
  else LocalChecks(named, report);
  return report;
}

// fail over warn over ok; skips do not count.
CheckStatus Worst(const PortReport& report) {
  CheckStatus worst = CheckStatus::Ok;
  for (const Check& check : report.checks) {
    // The first failure decides at once; a warning only lowers the result from ok.
    if (check.result.status == CheckStatus::Fail) return CheckStatus::Fail;
    if (check.result.status == CheckStatus::Warn) worst = CheckStatus::Warn;
  }
  return worst;
}

std::string Verdict(const PortReport& report) {
  // answered is decided first. Once a device answers, any status other than ok from Worst, fail
  // included, gives the "with warnings" wording.
  if (!report.answered) return "no device answers on " + report.port;
  return Worst(report) == CheckStatus::Ok ? "a device answers on " + report.port + "; all is well"
                                          : "a device answers on " + report.port + ", with warnings";
}

nlohmann::ordered_json ReportJson(const PortReport& report) {
  nlohmann::ordered_json checks = nlohmann::ordered_json::array();
  for (const Check& check : report.checks) {
    checks.push_back({{"name", check.name},
                      {"status", StatusName(check.result.status)},
                      {"detail", check.result.detail},
                      {"fix", check.result.fix.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(check.result.fix)}});
  }
  nlohmann::ordered_json out = {{"schema", kJsonSchema},
                                {"event", "doctor"},
                                {"port", report.port},
                                {"ok", report.answered},
                                {"exit_code", report.answered ? kExitSuccess : kExitConnect},
                                {"verdict", Verdict(report)},
                                {"checks", checks}};
  if (report.identity) out["device"] = IdentityJson(*report.identity);
  return out;
}

// Puts indent before the text and after every newline. A trailing newline would therefore leave a
// dangling indent, which is why PrintReport strips one first.
std::string Indented(const std::string& text, const std::string& indent) {
  std::string out = indent;
  for (const char c : text) {
    out += c;
    if (c == '\n') out += indent;
  }
  return out;
}

void PrintReport(const PortReport& report) {
  std::cout << "Port " << report.port << "\n";
  for (const Check& check : report.checks) {
    std::string status = StatusName(check.result.status);
    for (char& c : status) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Status names are upper-cased and padded to four columns so the check names line up: "ok"
    // prints as "OK  ".
    status.resize(4, ' ');
    std::cout << "  " << status << "  " << check.name << ": " << check.result.detail << "\n";
    if (!check.result.fix.empty()) std::cout << Indented("fix: " + check.result.fix, "          ") << "\n";
  }
  if (report.identity) {
    std::string lines = IdentityLines(*report.identity);
    if (!lines.empty() && lines.back() == '\n') lines.pop_back();
    std::cout << Indented(lines, "  ") << "\n";
  }
  std::cout << "Verdict: " << Verdict(report) << "\n" << std::flush;
}

}  // namespace

// Ports come from the option, else the configured name, else every listed port, else the default
// name when no port is listed. Each port is examined and reported in turn.
int RunDoctor(const DoctorOptions& options) {
  std::vector<std::string> ports;
  if (options.port) {
    ports.push_back(*options.port);
  } else if (const std::string configured = ConfiguredPortName(); !configured.empty()) {
    ports.push_back(configured);
  } else {
    for (const ::kelvor::platform::PortInfo& port : ::kelvor::platform::ListPorts()) ports.push_back(port.path);
    if (ports.empty()) ports.push_back(DefaultPortName());
  }
  bool answered = false;
  for (size_t i = 0; i < ports.size(); ++i) {
    const PortReport report = Examine(ports[i]);
    // One answering port is enough for the whole run to succeed.
    answered = answered || report.answered;
    if (options.json) {
      nlohmann::ordered_json out = ReportJson(report);
      if (i) out.erase("schema");  // the first object only carries it
      PrintJson(out);
    } else {
      // A blank line separates each text report from the one before it.
      if (i) std::cout << "\n";
      PrintReport(report);
    }
  }
  return answered ? kExitSuccess : kExitConnect;
}

}  // namespace kelvor::cli
