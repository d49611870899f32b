/*
 * Turns the update's stage events into output. HumanReporter writes stage lines and loop progress,
 * either redrawn in place on a terminal or as log lines. JsonReporter emits one JSON object per
 * event to a sink or stdout, QuietReporter prints only failures, and TeeReporter passes every call
 * to two reporters, first then second. A stage runs Begin, then Update, Retry or Warning calls,
 * then End or Fail, and Succeed or Fail closes the run. StopIfOutputLost runs after most writes
 * and turns a broken stdout or stderr into the program's own interrupt.
 */
#include "progress.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <vector>

#include "cli_platform.h"
#include "text_format.h"

namespace kelvor::cli {
namespace {

using SteadyClock = std::chrono::steady_clock;

double SecondsSince(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// Under a minute the form is "%.1f s", so 12.34 gives "12.3 s"; from 60 s on, Clock's form is
// used.
std::string Duration(double seconds) {
  return seconds < 60 ? Format("%.1f s", seconds) : Clock(seconds);
}

// Only write and verify get progress output; every other stage is one line, "text ... outcome".
bool IsLoop(Stage stage) { return stage == Stage::Write || stage == Stage::Verify; }

const char* LoopVerb(Stage stage) { return stage == Stage::Write ? "Writing" : "Verifying"; }

// Terminal and plain output share their stage lines; only loops differ: the
// terminal redraws one bar in place, a log gets a line every tenth.
class HumanReporter final : public Reporter {
 public:
  explicit HumanReporter(bool live) : live_(live) {}

  void Begin(Stage stage, const std::string& text) override {
    // A stage line or bar left open is ended first, and any warnings it held back are shown before
    // the new stage starts.
    CloseLine();
    stage_start_ = SteadyClock::now();
    last_draw_ = {};
    last_tenth_ = -1;
    drawn_ = 0;
    if (IsLoop(stage)) {
      // A live terminal prints nothing for a loop here; the bar appears with the first Update.
      if (!live_) Line(text);
      return;
    }
    // No newline is written: End or Fail finishes this same line with the outcome, and line_open_
    // records that it is waiting.
    std::cout << text << " ... " << std::flush;
    line_open_ = true;
    StopIfOutputLost();
  }

  void End(Stage stage, const std::string& note, const nlohmann::ordered_json&) override {
    const double seconds = SecondsSince(stage_start_);
    if (IsLoop(stage)) {
      // The bar line is ended and replaced by a summary such as "Written   <note> in 3.2 s".
      CloseLine();
      Line(Format("%-9s %s in %s", stage == Stage::Write ? "Written" : "Verified", note.c_str(),
                  Duration(seconds).c_str()));
      return;
    }
    const std::string text = note.empty() ? Format("done (%.1f s)", seconds)
                                          : Format("%s (%.1f s)", note.c_str(), seconds);
    // If a retry line or similar already closed the stage line, the outcome gets a line of its
    // own.
    if (line_open_) {
      std::cout << text << std::endl;
      line_open_ = false;
    } else {
      Line(text);
    }
    ShowWarnings();
    StopIfOutputLost();
  }

  void Update(Stage stage, int percent, uint64_t bytes, uint64_t total) override {
    const std::string figures = LoopFigures(percent, bytes, total, SecondsSince(stage_start_));
    if (live_) {
      // Redrawing every block would flood a slow terminal; ten times a second suffices.
      const auto now = SteadyClock::now();
      // A call at 100 % is always drawn, even within 100 ms of the last draw, so the bar ends
      // full.
      if (percent < 100 && now - last_draw_ < std::chrono::milliseconds(100)) return;
      last_draw_ = now;
      // One physical line, or the carriage return cannot redraw it.
      const int columns = TerminalColumns();
      // The bar keeps one width for the whole loop: room for the widest figures.
      const int widest = static_cast<int>(Amounts(total, total).size()) + 32;
      // One column stays free against wrapping, 10 is the verb column and 2 the gap after the bar.
      // At 80 columns and a 2 MiB total, "2.00/2.00 MiB" is 13 characters, so widest is 45 and
      // room is 22.
      const int room = columns - 1 - 10 - 2 - widest;
      std::string line = Format("%-9s ", LoopVerb(stage));
      // The bar is left out when room is under 10. Otherwise its inner width is room minus 2, at
      // most 30; room 22 gives a 20-character bar.
      if (room >= 10) line += Bar(percent, std::min(room - 2, 30)) + "  ";
      line += figures;
      // Anything still too long is cut off, so the carriage return can redraw the line.
      if (static_cast<int>(line.size()) > columns - 1) line.resize(std::max(columns - 1, 0));
      // Spaces, not an escape sequence, clear what the last drawing left:
      // some consoles take the escape-sequence mode and still print the codes.
      std::cout << '\r' << line << std::string(drawn_ > line.size() ? drawn_ - line.size() : 0, ' ') << std::flush;
      drawn_ = line.size();
      line_open_ = true;
      StopIfOutputLost();
      return;
    }
    // Plain output gives one line per tenth: 0 to 9 % is tenth 0 and 100 % is tenth 10, so a loop
    // logs at most 11 lines.
    const int tenth = percent / 10;
    if (tenth == last_tenth_) return;
    last_tenth_ = tenth;
    Line(Format("  %-9s ", LoopVerb(stage)) + figures);
    StopIfOutputLost();
  }

  void Warning(const std::string& text, const nlohmann::ordered_json&) override {
    // A stage line waits for its outcome: the warning follows that line
    // rather than splitting it.
    pending_warnings_.push_back(text);
    // While a stage line is open, warnings wait for CloseLine, End or Fail.
    if (!line_open_) ShowWarnings();
    StopIfOutputLost();
  }

  void Retry(Stage, uint64_t block, int attempt, int retries, const std::string& why) override {
    // A retry ends an open bar or stage line so its text stands alone; the next Update starts a
    // new bar line.
    CloseLine();
    Line(Format("  retrying block %llu (%d of %d): ", (unsigned long long)block, attempt, retries) + why);
    StopIfOutputLost();
  }

  void Fail(Stage stage, int, const std::string& message, const nlohmann::ordered_json&) override {
    // A stage line waits for its outcome; a loop's bar is ended as it stands.
    if (line_open_) std::cout << (IsLoop(stage) ? "" : "failed") << std::endl;
    line_open_ = false;
    ShowWarnings();
    PrintError(message);
  }

  void Succeed(const std::string& message, const nlohmann::ordered_json&) override {
    CloseLine();
    Line(message);
  }

 private:
  static std::string Bar(int percent, int width) {
    // With percent 45 and width 20, the bar gets 9 '#' and 11 '.'. The clamp keeps an out-of-range
    // percent from giving negative counts.
    const int filled = std::clamp(percent, 0, 100) * width / 100;
    return "[" + std::string(filled, '#') + std::string(width - filled, '.') + "]";
  }

  static int TerminalColumns() {
    const int columns = platform::TerminalColumns();
    // Zero means the width is unknown (not a console, or the query failed), so 80 is assumed.
    return columns > 0 ? columns : 80;
  }

  void Line(const std::string& text) { std::cout << text << std::endl; }

  void CloseLine() {
    if (line_open_) std::cout << std::endl;
    line_open_ = false;
    ShowWarnings();
  }

  void ShowWarnings() {
    // Warnings go to stderr, so stdout keeps only stage lines and progress.
    for (const std::string& text : pending_warnings_) std::cerr << "kelvor-mcu-update: warning: " << text << std::endl;
    pending_warnings_.clear();
  }

  bool live_;
  bool line_open_ = false;
  std::vector<std::string> pending_warnings_;
  SteadyClock::time_point stage_start_ = SteadyClock::now();
  SteadyClock::time_point last_draw_{};
  int last_tenth_ = -1;
  size_t drawn_ = 0;  // the length of the loop's line as last drawn
};

class JsonReporter final : public Reporter {
 public:
  // Without a sink: lines on stdout and errors on stderr.
  explicit JsonReporter(EventSink sink = {}, bool print_errors = true, nlohmann::ordered_json port = nullptr)
      : sink_(std::move(sink)), print_errors_(print_errors), port_(std::move(port)) {}

  void Begin(Stage stage, const std::string& text) override {
    // This reset lets the first Update of every stage emit, even at the previous stage's last
    // percent.
    last_percent_ = -1;
    // Kept for Succeed, which names the last stage begun.
    stage_ = StageName(stage);
    Emit({{"event", "stage"}, {"stage", StageName(stage)}, {"status", "begin"}, {"message", text}});
  }

  void End(Stage stage, const std::string& note, const nlohmann::ordered_json& extra) override {
    nlohmann::ordered_json event = {{"event", "stage"}, {"stage", StageName(stage)}, {"status", "end"}};
    if (!note.empty()) event["message"] = note;  // a message, or no key at all
    // Keys in extra are added, and any of the same name replace the event's own.
    if (extra.is_object()) event.update(extra);
    // The port as connected (what `auto` found) names the events from here on.
    if (event.contains("port") && event["port"].is_string()) port_ = event["port"];
    Emit(std::move(event));
  }

  void Update(Stage stage, int percent, uint64_t bytes, uint64_t total) override {
    // The percent check is reset by Begin, so it only skips repeats within one stage.
    if (percent == last_percent_) return;  // one event per percent, not per block
    last_percent_ = percent;
    Emit({{"event", "progress"}, {"stage", StageName(stage)}, {"percent", percent},
          {"bytes", bytes}, {"total", total}});
  }

  void Warning(const std::string& text, const nlohmann::ordered_json& extra) override {
    nlohmann::ordered_json event = {{"event", "warning"}, {"message", text}};
    if (extra.is_object()) event.update(extra);
    Emit(std::move(event));
  }

  void Retry(Stage stage, uint64_t block, int attempt, int retries, const std::string& why) override {
    Emit({{"event", "retry"}, {"stage", StageName(stage)}, {"block", block}, {"attempt", attempt},
          {"retries", retries}, {"message", why}});
  }

  void Fail(Stage stage, int exit_code, const std::string& message, const nlohmann::ordered_json& extra) override {
    // Unless turned off, the error also goes to stderr as text besides the result event.
    if (print_errors_) PrintError(message);
    nlohmann::ordered_json event = {{"event", "result"}, {"ok", false}, {"stage", StageName(stage)},
                                    {"exit_code", exit_code}, {"message", message}};
    if (extra.is_object()) event.update(extra);
    Emit(std::move(event));
  }

  void Succeed(const std::string& message, const nlohmann::ordered_json& extra) override {
    // The stage the run ended in, as a failure names it.
    nlohmann::ordered_json event = {
        {"event", "result"}, {"ok", true}, {"stage", stage_}, {"exit_code", 0}, {"message", message}};
    if (extra.is_object()) event.update(extra);
    Emit(std::move(event));
  }

 private:
  void Emit(nlohmann::ordered_json event) {
    // The schema's version leads the first event; every event names its port.
    nlohmann::ordered_json head = nlohmann::ordered_json::object();
    // Only the very first event carries the schema version.
    if (first_) head["schema"] = kJsonSchema;
    first_ = false;
    head["port"] = port_;
    // head is built first so that schema, port and the event's keys keep this order in the ordered
    // object; an event's own port replaces the value in place.
    head.update(event);
    event = std::move(head);
    // Seconds since the reporter was made, rounded to milliseconds: 1.23456 gives 1.235.
    event["elapsed"] = std::round(SecondsSince(start_) * 1000.0) / 1000.0;
    if (sink_) {
      sink_(std::move(event));
    } else {
      PrintJson(event);
    }
  }

  EventSink sink_;
  bool print_errors_;
  nlohmann::ordered_json port_;  // null: an event of the whole run, before any port
  std::string stage_ = "load";
  bool first_ = true;
  SteadyClock::time_point start_ = SteadyClock::now();
  int last_percent_ = -1;
};

class QuietReporter final : public Reporter {
 public:
  void Begin(Stage, const std::string&) override {}
  void End(Stage, const std::string&, const nlohmann::ordered_json&) override {}
  void Update(Stage, int, uint64_t, uint64_t) override {}
  void Warning(const std::string&, const nlohmann::ordered_json&) override {}
  void Retry(Stage, uint64_t, int, int, const std::string&) override {}
  // Quiet mode still reports failures on stderr.
  void Fail(Stage, int, const std::string& message, const nlohmann::ordered_json&) override {
    PrintError(message);
  }
  void Succeed(const std::string&, const nlohmann::ordered_json&) override {}
};

class TeeReporter final : public Reporter {
 public:
  TeeReporter(std::unique_ptr<Reporter> first, std::unique_ptr<Reporter> second)
      : first_(std::move(first)), second_(std::move(second)) {}

  void Begin(Stage stage, const std::string& text) override {
    first_->Begin(stage, text);
    second_->Begin(stage, text);
  }
  void End(Stage stage, const std::string& note, const nlohmann::ordered_json& extra) override {
    first_->End(stage, note, extra);
    second_->End(stage, note, extra);
  }
  void Update(Stage stage, int percent, uint64_t bytes, uint64_t total) override {
    first_->Update(stage, percent, bytes, total);
    second_->Update(stage, percent, bytes, total);
  }
  void Warning(const std::string& text, const nlohmann::ordered_json& extra) override {
    first_->Warning(text, extra);
    second_->Warning(text, extra);
  }
  void Retry(Stage stage, uint64_t block, int attempt, int retries, const std::string& why) override {
    first_->Retry(stage, block, attempt, retries, why);
    second_->Retry(stage, block, attempt, retries, why);
  }
  void Fail(Stage stage, int exit_code, const std::string& message, const nlohmann::ordered_json& extra) override {
    first_->Fail(stage, exit_code, message, extra);
    second_->Fail(stage, exit_code, message, extra);
  }
  void Succeed(const std::string& message, const nlohmann::ordered_json& extra) override {
    first_->Succeed(message, extra);
    second_->Succeed(message, extra);
  }

 private:
  std::unique_ptr<Reporter> first_;
  std::unique_ptr<Reporter> second_;
};

}  // namespace

// Without a port, events carry a null port until an End names one.
std::unique_ptr<Reporter> MakeJsonReporter(EventSink sink, bool print_errors, std::optional<std::string> port) {
  return std::make_unique<JsonReporter>(std::move(sink), print_errors,
                                        port ? nlohmann::ordered_json(*port) : nlohmann::ordered_json());
}

std::unique_ptr<Reporter> MakeTeeReporter(std::unique_ptr<Reporter> first, std::unique_ptr<Reporter> second) {
  return std::make_unique<TeeReporter>(std::move(first), std::move(second));
}

void PrintJson(const nlohmann::ordered_json& event) {
  // Replace rather than throw on bytes that are not UTF-8 (version texts are raw bytes).
  std::cout << event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
  StopIfOutputLost();
}

void StopIfOutputLost() {
  // A broken stream, such as a closed pipe, ends the run the way an interrupt does; InterruptSelf
  // acts only if no interrupt came before.
  if (!std::cout || !std::cerr) platform::InterruptSelf();
}

std::unique_ptr<Reporter> MakeReporter(OutputMode mode, const std::string& port) {
  switch (mode) {
    case OutputMode::Terminal: return std::make_unique<HumanReporter>(true);
    case OutputMode::Plain: return std::make_unique<HumanReporter>(false);
    case OutputMode::Json: return std::make_unique<JsonReporter>(EventSink{}, true, nlohmann::ordered_json(port));
    case OutputMode::Quiet: return std::make_unique<QuietReporter>();
  }
  // Only reached with a value outside the enum, in which case no reporter is returned.
  return nullptr;
}

std::string Amounts(uint64_t bytes, uint64_t total) {
  // The unit follows total, so both figures share it. 512 of 1000 gives "512/1000 B", 1536 of 4096
  // gives "1.5/4.0 KiB", and anything from 1 MiB on uses MiB with two decimals.
  if (total < 1024) return Format("%llu/%llu B", (unsigned long long)bytes, (unsigned long long)total);
  if (total < 1024 * 1024) return Format("%.1f/%.1f KiB", bytes / 1024.0, total / 1024.0);
  return Format("%.2f/%.2f MiB", bytes / 1048576.0, total / 1048576.0);
}

std::string LoopFigures(int percent, uint64_t bytes, uint64_t total, double seconds) {
  // Early rates are noise; a loop that ends sooner still gets its rate at 100 %.
  const bool rate_known = bytes > 0 && seconds > 0 && (seconds > 0.2 || percent == 100);
  const double rate = rate_known ? double(bytes) / seconds : 0.0;
  return Format("%3d%%  %s  %s  %s", percent, Amounts(bytes, total).c_str(),
                rate_known ? (HumanBytes(rate) + "/s").c_str() : "--- B/s",
                rate_known ? (Clock(double(total - std::min(bytes, total)) / rate) + " left").c_str()
                           : "--:-- left");
}

void PrintError(const std::string& message) {
  std::cerr << "kelvor-mcu-update: error: " << message << std::endl;
  // Even an error message checks the streams, so a lost stderr still stops the run.
  StopIfOutputLost();
}

}  // namespace kelvor::cli
