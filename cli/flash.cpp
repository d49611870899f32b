// flash: load and check the image, connect a session to the device, then
// drive the shared update sequence over it step by step, reporting each
// stage. With several ports the image is loaded and checked here once and
// each device gets a session and a thread of its own (fleet.cpp).
#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>

#include "Kelvor_MCU_Update.h"
#include "Kelvor_MCU_Update_Ext.h"
#include "cli_platform.h"
#include "commands.h"
#include "device_identity.h"
#include "device_log.h"
#include "fleet.h"
#include "image_facts.h"
#include "image_input.h"
#include "latency_warning.h"
#include "port_diagnosis.h"
#include "record.h"
#include "session_settings.h"
#include "sha256.h"
#include "stages.h"
#include "text_format.h"
#include "update_sequence.h"
#include "update_targets.h"

namespace kelvor::cli {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::vector<uint8_t> ReadAll(const std::string& file) {
  std::ifstream in(platform::FilePath(file), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FlashRun {
 public:
  // `image`: loaded and checked already, by a run over several ports whose
  // thread this is (its main thread speaks for the run); null: the run
  // loads options.file itself and is the only one in the process.
  FlashRun(const FlashOptions& options, const SessionChoices& choices, Reporter& reporter, std::string port,
           const CheckedImage* image = nullptr, DeviceGate gate = {})
      : options_(options), choices_(choices), reporter_(reporter), port_(std::move(port)), image_(image),
        alone_(image == nullptr), gate_(std::move(gate)) {
    facts_.retries = options_.retries;
    facts_.own_finish_seal = !choices_.finish_seal.empty();
  }

  // The whole run; the session's port is closed when it returns.
  [[nodiscard]] int Run() {
    const int code = Steps();
    WarnOfTraceProblem();
    return code;
  }

  // Loads and checks the image, once for a run over several ports: `image`
  // receives it.
  [[nodiscard]] int LoadOnce(CheckedImage& image) {
    const int code = Load();
    if (code == kExitSuccess) image = std::move(loaded_);
    image_ = nullptr;
    return code;
  }

 private:
  // Whether the run should stop between steps: the first interrupt, or for a
  // station, which lets a running update finish, only the second.
  bool StopAsked() const {
    return options_.finish_on_first_interrupt ? platform::InterruptedAgain() : platform::Interrupted();
  }

  int Steps() {
    if (!image_) {
      if (const int code = Load(); code != kExitSuccess) return code;
      if (StopAsked()) return Interrupted(Stage::Load);
    } else {
      facts_.file = options_.file;
      Describe(*image_);
      if (StopAsked()) return Interrupted(Stage::Connect);
    }
    if (const int code = Connect(); code != kExitSuccess) return code;
    if (StopAsked()) return Interrupted(Stage::Connect);
    return Sequence();
  }

  // The figures the stage texts show of an image that passed the checks.
  void Describe(const CheckedImage& image) {
    facts_.application = image.bytes.size() - APP_IMAGE_OFFSET;
    facts_.blocks = (facts_.application + BLOCK_SIZE - 1) / BLOCK_SIZE;
    facts_.version = image.record.version;
  }

  // What a run alone in the process may do that concerns the whole process:
  // say what an interrupt does, and log on stderr.
  void Notice(const char* text) {
    if (alone_) platform::NoticeOnFirstInterrupt(text);
  }

  void Begin(const StageRow& row) {
    Log(std::string(row.name) + ": begins");
    // A step may hold the run for seconds (the mode switch for five): the
    // first interrupt says at once what happens next, from its handler.
    const bool switching = row.stage == Stage::Erase && device_mode_ == MODE_APPLICATION;
    const bool on_line = options_.output == OutputMode::Terminal;
    Notice(options_.output == OutputMode::Quiet ? nullptr
           : switching                          ? (on_line ? kSwitchNoticeOnLine : kSwitchNotice)
                                                : (on_line ? kStepNoticeOnLine : kStepNotice));
    reporter_.Begin(row.stage, row.start(facts_));
  }

  // The OnLine forms follow a terminal's open stage line: the first continues
  // "Entering update mode ... ", which the reporter then ends with "failed".
  static constexpr const char* kSwitchNoticeOnLine = "stopping after the mode switch, before the erase ... ";
  static constexpr const char* kSwitchNotice =
      "kelvor-mcu-update: interrupted: stopping after the mode switch, before the erase\n";
  static constexpr const char* kStepNoticeOnLine =
      "\nkelvor-mcu-update: interrupted: stopping after the current step (a second interrupt ends at once)\n";
  static constexpr const char* kStepNotice =
      "kelvor-mcu-update: interrupted: stopping after the current step (a second interrupt ends at once)\n";

  void Log(const std::string& text) {
    if (!options_.verbose || !alone_) return;
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - start_).count();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "[%8.3f s] ", seconds);
    std::cerr << "kelvor-mcu-update: " << stamp << text << std::endl;
  }

  nlohmann::ordered_json Outcome() const {
    return {{"device_changed", device_changed_}, {"retries", retries_used_}, {"stray_replies", proof_.stray_replies}};
  }

  int Fail(const StageRow& row, const std::string& message, nlohmann::ordered_json extra = {}) {
    if (!extra.is_object()) extra = nlohmann::ordered_json::object();
    extra.update(Outcome());
    Log(std::string(row.name) + ": fails with exit code " + std::to_string(row.exit_code));
    Notice(nullptr);
    reporter_.Fail(row.stage, row.exit_code, message, extra);
    return row.exit_code;
  }

  // The stage's library call returned `result`.
  int Fail(const StageRow& row, int32_t result) {
    facts_.result = result;
    Log(std::string(row.name) + ": the library returned " + std::to_string(result));
    nlohmann::ordered_json extra = nlohmann::ordered_json::object();
    if (row.stage == Stage::Connect && result == MCU_CONNECT_NO_DEVICE) extra["no_device"] = true;
    return Fail(row, row.explain(facts_), extra);
  }

  int Interrupted(Stage stage) {
    Log(std::string(StageName(stage)) + ": interrupted");
    Notice(nullptr);
    nlohmann::ordered_json extra = Outcome();
    extra["device_changed"] = device_changed_;
    reporter_.Fail(stage, kExitInterrupted,
                   std::string("interrupted at the ") + StageName(stage) + " stage by " + platform::InterruptName() +
                       ". " +
                       (device_changed_ ? "The device's application may be incomplete: run flash again."
                        : stage == Stage::Erase
                            ? "Nothing was erased; the device may be left in update mode: run flash again."
                            : "Nothing was changed on the device."),
                   extra);
    return kExitInterrupted;
  }

  int Load() {
    const StageRow& row = Row(Stage::Load);
    facts_.file = options_.file;
    Begin(row);
    const auto started = SteadyClock::now();
    // Intel HEX, S-record and ELF are flattened into a temporary flat .BIN,
    // needed only until its bytes are read.
    const FlatImageFile flat(facts_.file);
    if (!flat.ok()) return Fail(row, flat.error());
    uint64_t size = 0;
    if (std::string problem = CheckImageFile(flat.path(), size); !problem.empty()) {
      return Fail(row, flat.Named(problem));
    }
    // Read once: the checks, the digest for the record and what every
    // session loads come from these bytes, whatever happens to the file.
    loaded_.bytes = ReadAll(flat.path());
    const std::vector<uint8_t>& bytes = loaded_.bytes;
    size = bytes.size();
    if (std::string problem = CheckImageSize(flat.path(), size); !problem.empty()) {
      return Fail(row, flat.Named(problem));
    }
    const std::string raw = VersionText(bytes);
    const std::string version = Printable(raw);
    if (!FamilyMatches(raw)) {
      const std::string image_family = version.empty() ? "none" : Printable(raw.substr(0, FAMILY_CODE_LENGTH));
      const std::string what = "image version \"" + version + "\" is for family " + image_family +
                               ", but this tool updates family " + FAMILY_CODE + " devices";
      if (!options_.force) return Fail(row, what + ". Use --force to flash it anyway.");
      reporter_.Warning(what + "; flashing anyway (--force).");
    }
    loaded_.record = {.path = options_.file,
                      .size = size,
                      .sha256 = Sha256Hex(bytes.data(), bytes.size()),
                      .version = version,
                      .load_seconds = std::chrono::duration<double>(SteadyClock::now() - started).count()};
    image_ = &loaded_;
    Describe(loaded_);
    reporter_.End(row.stage, row.end(facts_),
                  {{"size", size}, {"version", facts_.version}, {"application_length", facts_.application},
                   {"blocks", facts_.blocks}, {"family_ok", FamilyMatches(raw)}, {"sha256", loaded_.record.sha256}});
    return kExitSuccess;
  }

  int Connect() {
    const StageRow& row = Row(Stage::Connect);
    facts_.port = port_;
    Begin(row);
    std::string error;
    if (IsAutoPort(facts_.port) && !FindTheDevice(port_, facts_.port, error)) return Fail(row, error);
    if (const int32_t made = session_.Create(facts_.port, choices_); made != MCU_SESSION_OK) {
      return Fail(row, made == MCU_SESSION_BAD_PORT_NAME
                           ? ExplainOpenFailure(facts_.port)
                           : std::string("the library could not make a session for ") + facts_.port + ": " +
                                 MCU_Session_ResultText(MCU_OP_SESSION, made) + ".");
    }
    facts_.session = session_.get();
    // The bytes that were checked, however the file changed since.
    char version[11] = {};
    const std::vector<uint8_t>& bytes = image_->bytes;
    if (const int32_t loaded = MCU_Session_LoadImage(session_.get(), bytes.data(),
                                                     static_cast<uint32_t>(bytes.size()), version, sizeof version);
        loaded != MCU_LOAD_OK) {
      return Fail(Row(Stage::Load), loaded);
    }
    if (const int32_t result = MCU_Session_Connect(session_.get()); result != MCU_CONNECT_OK) return Fail(row, result);
    // Say which device this is before anything on it changes.
    const std::optional<DeviceIdentity> identity = ReadIdentity(session_.get(), facts_.port, error);
    if (!identity) return Fail(row, "the device answered the identification but not what followed: " + error);
    facts_.device = IdentitySummary(*identity);
    device_mode_ = identity->mode;
    if (gate_) {
      if (const std::string refusal = gate_(*identity); !refusal.empty()) {
        return Fail(row, refusal, {{"device", IdentityJson(*identity)}});
      }
    }
    // Refused here, before the erase, not after the device ran out of flash.
    if (const std::string misfit =
            CheckImageFits(image_->record.size, identity->info.value_1, identity->info.value_2);
        !misfit.empty()) {
      return Fail(Row(Stage::Load), misfit);
    }
    reporter_.End(row.stage, row.end(facts_), {{"port", facts_.port}, {"device", IdentityJson(*identity)}});
    WarnOfSlowAdapter();
    return kExitSuccess;
  }

  // Before the long loops: an adapter that holds replies back makes them
  // slower. Only a warning; the run goes on either way.
  void WarnOfSlowAdapter() {
    const std::optional<LatencyWarning> warning = SlowAdapterWarning(facts_.port);
    if (!warning) return;
    Log("the adapter's latency timer is " + std::to_string(warning->ms) + " ms");
    reporter_.Warning(warning->message, {{"latency_timer_ms", warning->ms}});
  }

  // The update sequence, step by step; the stage table says which stage each
  // step belongs to and how each ending fails.
  int Sequence() {
    kelvor::SessionTarget target(session_.get());
    kelvor::UpdateSequence sequence(target, [this] { return options_.verify; });
    sequence.SetRetries(options_.retries);
    sequence.Begin();
    const StageRow* current = nullptr;
    while (sequence.running()) {
      // An interrupt that came during a step belongs to that step's stage: it
      // is reported there, before the next stage begins.
      if (StopAsked()) return Interrupted(current ? current->stage : Stage::Erase);
      const StageRow& row = *RowOf(sequence.state());
      if (&row != current) {
        if (current) reporter_.End(current->stage, current->end(facts_));
        current = &row;
        facts_.done = 0;
        Begin(row);
      }

      device_changed_ = true;
      const kelvor::StepReport step = sequence.Step();
      proof_ = sequence.proof();
      facts_.proving = proof_.proving;
      // Sending again to a port that has gone only delays the message.
      if (step.retry > 0 && PortGone(facts_.port)) return Fail(row, step.result);
      if (step.retry > 0) {
        ++retries_used_;
        const std::string why = step.rewrote ? "it read back different after replies went astray; written again"
                                : step.result == MCU_WRITE_FAILED && row.stage == Stage::Write
                                    ? "the device did not acknowledge it"
                                    : "the read-back got no valid answer";
        Log(std::string(row.name) + ": block " + std::to_string(facts_.done + 1) + " failed (" +
            std::to_string(step.result) + "), sending it again");
        reporter_.Retry(row.stage, facts_.done + 1, step.retry, options_.retries, why);
        continue;
      }
      if (step.ending == SequenceEnding::EnterAndEraseFailed && step.result == MCU_ENTER_STOPPED) {
        device_changed_ = false;  // at most switched into update mode; nothing erased
        return Interrupted(row.stage);
      }
      if (const StageRow* failed = RowOf(step.ending)) {
        facts_.ending = step.ending;
        return Fail(*failed, step.result);
      }
      if (step.percent >= 0) {
        ++facts_.done;
        reporter_.Update(row.stage, step.percent, std::min(facts_.done * BLOCK_SIZE, facts_.application),
                         facts_.application);
      }
    }
    reporter_.End(current->stage, current->end(facts_));
    nlohmann::ordered_json extra = {{"bytes", facts_.application},
                                    {"blocks", facts_.blocks},
                                    {"verified", options_.verify && proof_.verified},
                                    {"proven", proof_.verified},
                                    {"info_block_read_back", proof_.info_block_read_back}};
    extra.update(Outcome());
    Log("the update succeeded");
    reporter_.Succeed("Update finished: " + ProvenText() + "; the device restarts.", extra);
    return kExitSuccess;
  }

  // Exactly what the run showed: "written" rests on the device's
  // acknowledgements, "verified" and "proven" on reading the blocks back.
  std::string ProvenText() const {
    const std::string size = HumanBytes(double(facts_.application));
    std::string text;
    if (options_.verify) {
      text = proof_.info_block_read_back ? size + " written and verified"
                                         : "application written and verified (" + size + ")";
    } else if (proof_.proving) {
      text = size + " written and proven by reading it back (replies went astray: " +
             std::to_string(proof_.stray_replies) + " stray, " + std::to_string(proof_.time_outs) +
             " timed out)";
    } else {
      return size + " written";
    }
    if (!proof_.info_block_read_back) text += "; info block written, not read back";
    return text;
  }

  // The library's word on the wire trace, after the port is closed: a trace
  // that stopped short is worth a warning, not a failed update.
  void WarnOfTraceProblem() {
    if (const std::string problem = session_.DisconnectAndTraceProblem(); !problem.empty()) {
      reporter_.Warning("the wire trace is incomplete: " + problem + ".");
    }
  }

  const FlashOptions& options_;
  const SessionChoices& choices_;
  Reporter& reporter_;
  std::string port_;  // as named: a device, a network port, or auto
  const CheckedImage* image_;
  bool alone_;
  DeviceGate gate_;
  CheckedImage loaded_;  // the image this run loaded itself
  Session session_;
  RunFacts facts_;
  bool device_changed_ = false;  // once the first update step has run
  int32_t device_mode_ = -1;     // as the device said at connect
  int retries_used_ = 0;
  kelvor::Proof proof_;
  SteadyClock::time_point start_ = SteadyClock::now();
};

// Why a file the run would write cannot be written; empty when all can. Asked
// before anything touches a device, so that a typo costs no update: once
// before the ports are known, and again for the trace file of each port.
std::string OutputFileProblem(const FlashOptions& options, const SessionChoices& choices,
                              const std::vector<std::string>& ports) {
  const auto check = [](const std::string& what, const std::string& file) -> std::string {
    const std::string why = platform::WriteDenied(file);
    return why.empty() ? std::string() : what + " " + file + ": cannot write it: " + why + ".";
  };
  if (!options.record.empty()) {
    if (std::string problem = check("--record", options.record); !problem.empty()) return problem;
  }
  const std::string& trace = choices.trace;
  if (trace.empty() || trace == "-") return {};
  if (ports.size() <= 1) return check(choices.trace_source, trace);
  for (const std::string& port : ports) {
    if (std::string problem = check(choices.trace_source, PortTraceFile(trace, port)); !problem.empty()) {
      return problem;
    }
  }
  return {};
}

// One device in this process, as before the tool knew several. Its record is
// written however the run ends: by the run, or by a second interrupt's last
// words while the run is stuck in a step.
int RunOne(const FlashOptions& options, const SessionChoices& choices, const std::string& port) {
  struct Shared {
    explicit Shared(std::string port) : log(std::move(port)) {}
    std::mutex mutex;
    DeviceLog log;
    ImageRecord image;
    bool recorded = false;
  } shared(port);
  shared.image.path = options.file;
  // False when the record could not be written. Called with the mutex held.
  const auto record = [&options, &shared](bool ended_at_once) {
    // A refused image touched no device: there is nothing to record, unless
    // an interrupt ended the load.
    if (options.record.empty() || shared.recorded) return true;
    if (ended_at_once) shared.log.EndedAtOnce();
    if (shared.log.stage() == "load" && shared.log.exit_code() != kExitInterrupted) return true;
    shared.recorded = true;
    const std::string error = AppendRecord(options.record, MakeRecord(shared.image, shared.log));
    if (!error.empty()) PrintError(error);
    return error.empty();
  };
  std::unique_ptr<Reporter> reporter = MakeReporter(options.output, shared.log.port());
  if (!options.record.empty()) {
    reporter = MakeTeeReporter(std::move(reporter), MakeJsonReporter([&shared](nlohmann::ordered_json event) {
                                 const std::lock_guard<std::mutex> guard(shared.mutex);
                                 shared.log.Feed(event);
                                 // The image as its load reported it, for a record written at any time.
                                 if (event.value("stage", "") == "load" && event.value("status", "") == "end") {
                                   shared.image.size = event.value("size", uint64_t{0});
                                   shared.image.sha256 = event.value("sha256", "");
                                   shared.image.version = event.value("version", "");
                                   shared.image.load_seconds = shared.log.durations().value("load", 0.0);
                                 }
                               }));
    platform::TakeSecondInterruptWith([&shared, &record] {
      const std::lock_guard<std::mutex> guard(shared.mutex);
      (void)record(true);
    });
  }
  // However this function is left, the last words must not outlive what they use.
  struct ForgetLastWords {
    ~ForgetLastWords() { platform::ForgetLastWords(); }
  } forget_last_words;
  int code = kExitInternal;
  {
    FlashRun run(options, choices, *reporter, port);
    code = run.Run();
  }
  platform::NoticeOnFirstInterrupt(nullptr);
  {
    const std::lock_guard<std::mutex> guard(shared.mutex);
    if (!record(false) && code == kExitSuccess) code = kExitInternal;
  }
  return code;
}

}  // namespace

int LoadImageOnce(const FlashOptions& options, const SessionChoices& choices, Reporter& reporter,
                  CheckedImage& image) {
  FlashRun run(options, choices, reporter, {});
  return run.LoadOnce(image);
}

int FlashDevice(const FlashOptions& options, const SessionChoices& choices, const std::string& port,
                const CheckedImage& image, Reporter& reporter, const DeviceGate& gate) {
  return FlashRun(options, choices, reporter, port, &image, gate).Run();
}

int UsageError(OutputMode output, const std::string& message) {
  PrintError(message);
  if (output == OutputMode::Json) {
    PrintJson({{"schema", kJsonSchema}, {"port", nullptr}, {"event", "result"}, {"ok", false}, {"stage", "usage"},
               {"exit_code", kExitUsage}, {"message", message}, {"device_changed", false}});
  }
  return kExitUsage;
}

int RunFlash(const FlashOptions& options) {
  // Ctrl-C stops between steps so the link is closed cleanly; every session
  // hears of it too, so that a mode switch under way erases nothing.
  platform::CatchInterrupts(StopEverySession);
  const SessionChoices choices = ReadSessionChoices(options.trace, true, options.retries);

  std::vector<std::string> ports;
  std::string error;
  if (const std::string problem = OutputFileProblem(options, choices, ports); !problem.empty()) {
    return UsageError(options.output, problem);
  }
  if (const std::string problem = KeysProblem(choices); !problem.empty()) return UsageError(options.output, problem);
  // With --port auto --all the ports are found by asking each who it is.
  if (!ResolvePorts(options.ports, options.all, ports, error)) return UsageError(options.output, error);
  if (ports.size() > 1) {
    if (const std::string problem = OutputFileProblem(options, choices, ports); !problem.empty()) {
      return UsageError(options.output, problem);
    }
  }
  if (!options.backup.empty() &&
      (options.backup == options.file || platform::SameFile(options.backup, options.file))) {
    return UsageError(options.output, "--backup " + options.backup + " is the image to flash; name another file.");
  }
  if (!options.backup.empty() && ports.size() > 1) {
    return UsageError(options.output, "--backup goes with one port only (see --help).");
  }
  if (ports.size() <= 1) {
    const std::string port = ports.empty() ? DefaultPortName() : ports[0];
    // What the device holds is kept before anything overwrites it; without it, no update.
    if (!options.backup.empty()) {
      if (const int code = ReadBackup(port, options.trace, options.backup, options.output); code != kExitSuccess) {
        return code;
      }
      if (platform::Interrupted()) return kExitInterrupted;
    }
    return RunOne(options, choices, port);
  }

  // Several ports: the image is loaded and checked here, once, before any
  // device is touched.
  CheckedImage image;
  {
    // Under --json every event names its port; the image's belongs to none (null).
    const std::unique_ptr<Reporter> reporter =
        options.output == OutputMode::Json
            ? MakeJsonReporter([](nlohmann::ordered_json event) { PrintJson(event); }, true)
            : MakeReporter(options.output, {});
    if (const int code = LoadImageOnce(options, choices, *reporter, image); code != kExitSuccess) return code;
  }
  // From here the run over the devices says what an interrupt does.
  platform::NoticeOnFirstInterrupt(nullptr);
  if (platform::Interrupted()) {
    PrintError("interrupted before any device was touched.");
    return kExitInterrupted;
  }
  return RunFleet(options, choices, ports, image);
}

}  // namespace kelvor::cli
