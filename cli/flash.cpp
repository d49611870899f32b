// flash: load and check the image, connect, then drive the shared update
// sequence step by step, reporting each stage.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Kelvor_MCU_Update.h"
#include "cli_platform.h"
#include "commands.h"
#include "device_identity.h"
#include "image_facts.h"
#include "image_input.h"
#include "port_diagnosis.h"
#include "stages.h"
#include "trace_setting.h"
#include "update_sequence.h"

namespace kelvor::cli {
namespace {

// The library holds a port and an image until told otherwise.
struct LinkGuard {
  ~LinkGuard() { MCU_Update_Disconnect(); }
};

class FlashRun {
 public:
  FlashRun(const FlashOptions& options, Reporter& reporter)
      : options_(options), reporter_(reporter) {}

  [[nodiscard]] int Run() {
    if (const int code = Load(); code != kExitSuccess) return code;
    if (const int code = Connect(); code != kExitSuccess) return code;
    if (platform::Interrupted()) return Interrupted(Stage::Connect);
    return Sequence();
  }

 private:
  void Begin(const StageRow& row) { reporter_.Begin(row.stage, row.start(facts_)); }

  int Fail(const StageRow& row, const std::string& message) {
    reporter_.Fail(row.stage, row.exit_code, message);
    return row.exit_code;
  }

  // The stage's library call returned `result`.
  int Fail(const StageRow& row, int32_t result) {
    facts_.result = result;
    return Fail(row, row.explain(facts_));
  }

  int Interrupted(Stage stage) {
    reporter_.Fail(stage, kExitInterrupted,
                   std::string("interrupted at the ") + StageName(stage) + " stage. " +
                       (device_changed_ ? "The device's application may be incomplete: run flash again."
                                        : "Nothing was changed on the device."));
    return kExitInterrupted;
  }

  int Load() {
    const StageRow& row = Row(Stage::Load);
    facts_.file = options_.file;
    Begin(row);
    // Intel HEX, S-record and ELF reach the library as a temporary flat .BIN,
    // needed only until the library holds the image.
    const FlatImageFile flat(facts_.file);
    if (!flat.ok()) return Fail(row, flat.error());
    uint64_t size = 0;
    if (std::string problem = CheckImageFile(flat.path(), size); !problem.empty()) {
      return Fail(row, flat.Named(problem));
    }
    char version[11] = {};
    errno = 0;
    const int32_t loaded = MCU_Update_LoadBinFile(flat.path().c_str(), version, sizeof version);
    facts_.os_error = errno;
    if (loaded != MCU_LOAD_OK) return Fail(row, loaded);

    facts_.application = size - APP_IMAGE_OFFSET;
    facts_.blocks = (facts_.application + BLOCK_SIZE - 1) / BLOCK_SIZE;
    const std::string raw(version, strnlen(version, VERSION_TEXT_LENGTH));
    facts_.version = Printable(raw);
    if (!FamilyMatches(raw)) {
      const std::string image_family =
          facts_.version.empty() ? "none" : Printable(raw.substr(0, FAMILY_CODE_LENGTH));
      const std::string what = "image version \"" + facts_.version + "\" is for family " + image_family +
                               ", but this tool updates family " + FAMILY_CODE + " devices";
      if (!options_.force) return Fail(row, what + ". Use --force to flash it anyway.");
      reporter_.Warning(what + "; flashing anyway (--force).");
    }
    reporter_.End(row.stage, row.end(facts_),
                  {{"size", size}, {"version", facts_.version}, {"application_length", facts_.application},
                   {"blocks", facts_.blocks}, {"family_ok", FamilyMatches(raw)}});
    return kExitSuccess;
  }

  int Connect() {
    const StageRow& row = Row(Stage::Connect);
    // The library reads the port from the environment; a --port that did not
    // get there would leave it opening another port.
    if (options_.port && !platform::SetEnvironment(PORT_SETTING, *options_.port)) {
      return Fail(row, std::string("could not hand --port to the update library (setting ") + PORT_SETTING +
                           " failed).");
    }
    if (options_.trace && !platform::SetEnvironment(TRACE_SETTING, *options_.trace)) {
      return Fail(row, std::string("could not hand --trace to the update library (setting ") + TRACE_SETTING +
                           " failed).");
    }
    facts_.port = ActivePortPath();
    Begin(row);
    std::string error;
    if (ResolveAutoPort(facts_.port, error) != kExitSuccess) return Fail(row, error);
    if (const int32_t result = MCU_Update_Connect(); result != MCU_CONNECT_OK) return Fail(row, result);
    // Say which device this is before anything on it changes.
    const std::optional<DeviceIdentity> identity = ReadIdentity(error);
    if (!identity) return Fail(row, "the device answered the identification but not what followed: " + error);
    facts_.device = IdentitySummary(*identity);
    reporter_.End(row.stage, row.end(facts_), {{"port", facts_.port}, {"device", IdentityJson(*identity)}});
    return kExitSuccess;
  }

  // The update sequence, step by step; the stage table says which stage each
  // step belongs to and how each ending fails.
  int Sequence() {
    kelvor::UpdateSequence sequence([this] { return options_.verify; });
    sequence.Begin();
    const StageRow* current = nullptr;
    while (sequence.running()) {
      const StageRow& row = *RowOf(sequence.state());
      if (&row != current) {
        if (current) reporter_.End(current->stage, current->end(facts_));
        current = &row;
        facts_.done = 0;
        Begin(row);
      }
      if (platform::Interrupted()) return Interrupted(row.stage);

      device_changed_ = true;
      const kelvor::StepReport step = sequence.Step();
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
    reporter_.Succeed("Update finished: " + HumanBytes(double(facts_.application)) + " written" +
                          (options_.verify ? " and verified" : "") + "; the device restarts.",
                      {{"bytes", facts_.application}, {"blocks", facts_.blocks}, {"verified", options_.verify}});
    return kExitSuccess;
  }

  const FlashOptions& options_;
  Reporter& reporter_;
  RunFacts facts_;
  bool device_changed_ = false;  // once the first update step has run
};

}  // namespace

int RunFlash(const FlashOptions& options) {
  // Ctrl-C stops between steps so the link is closed cleanly.
  platform::CatchInterrupts();
  const std::unique_ptr<Reporter> reporter = MakeReporter(options.output);
  LinkGuard link;
  return FlashRun(options, *reporter).Run();
}

}  // namespace kelvor::cli
