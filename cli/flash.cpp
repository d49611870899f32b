// flash: load and check the image, connect, then drive the shared update
// sequence step by step, reporting each stage.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Kelvor_MCU_Update.h"
#include "cli_platform.h"
#include "commands.h"
#include "exit_codes.h"
#include "image_facts.h"
#include "image_input.h"
#include "port_diagnosis.h"
#include "update_sequence.h"

namespace kelvor::cli {
namespace {

// The library holds a port and an image until told otherwise.
struct LinkGuard {
  ~LinkGuard() { MCU_Update_Disconnect(); }
};

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

uint32_t BlockAddress(uint64_t block) {
  return static_cast<uint32_t>(APP_FLASH_ADDRESS + block * BLOCK_SIZE);
}

std::string LoadFailure(int32_t result, const std::string& file) {
  switch (result) {
    case 0: return "cannot open " + file + ": " + std::strerror(errno ? errno : EACCES) + ".";
    case -1: return file + " is empty or could not be read.";
    case -2: return "cannot rewind " + file + " (is it a pipe?).";
    case -3: return "not enough memory to hold " + file + ".";
    case -4: return file + " is too large (the limit is 4 GiB).";
  }
  return "loading " + file + " failed (code " + std::to_string(result) + ").";
}

std::string EraseFailure(int32_t result) {
  std::string why;
  switch (result) {
    case -1: why = "the device did not answer the mode query"; break;
    case -21: why = "the device did not switch into update mode"; break;
    case -24: why = "the device does not report update mode"; break;
    case -23:
      why = "the device refused to unlock (is KELVOR_MCU_UNLOCK_WORD right for this device?)";
      break;
    case -22: why = "erasing the application flash failed; the application may be partly erased"; break;
    default: why = "code " + std::to_string(result);
  }
  return "could not enter update mode and erase: " + why + ". Power-cycle the device and run flash again.";
}

std::string FinishFailure(int32_t result) {
  std::string why;
  switch (result) {
    case -3: why = "writing the info block failed"; break;
    case -1: why = "the device refused the finish command (is KELVOR_MCU_FINISH_SEAL right for this device?)"; break;
    case -2: why = "the device did not answer the status query"; break;
    default: why = "code " + std::to_string(result);
  }
  return "finishing the update failed: " + why +
         ". The application is written but not sealed; run flash again.";
}

class FlashRun {
 public:
  FlashRun(const FlashOptions& options, Reporter& reporter)
      : options_(options), reporter_(reporter) {}

  int Run() {
    if (const int code = Load(); code != kExitSuccess) return code;
    if (const int code = Connect(); code != kExitSuccess) return code;
    if (platform::Interrupted()) return Interrupted(Stage::Connect);
    return Sequence();
  }

 private:
  int Fail(Stage stage, int code, const std::string& message) {
    reporter_.Fail(stage, code, message);
    return code;
  }

  int Interrupted(Stage stage) {
    return Fail(stage, kExitInterrupted,
                std::string("interrupted at the ") + StageName(stage) + " stage. " +
                    (device_changed_ ? "The device's application may be incomplete: run flash again."
                                     : "Nothing was changed on the device."));
  }

  int Load() {
    const std::string& file = options_.file;
    reporter_.Begin(Stage::Load, "Loading " + file);
    // Intel HEX, S-record and ELF reach the library as a temporary flat .BIN,
    // needed only until the library holds the image.
    const FlatImageFile flat(file);
    if (!flat.ok()) return Fail(Stage::Load, kExitFile, flat.error());
    uint64_t size = 0;
    if (std::string problem = CheckImageFile(flat.path(), size); !problem.empty()) {
      return Fail(Stage::Load, kExitFile, flat.Named(problem));
    }
    char version[11] = {};
    errno = 0;
    const int32_t loaded = MCU_Update_LoadBinFile(flat.path().c_str(), version, sizeof version);
    if (loaded != 1) return Fail(Stage::Load, kExitFile, LoadFailure(loaded, file));

    application_ = size - APP_IMAGE_OFFSET;
    blocks_ = (application_ + BLOCK_SIZE - 1) / BLOCK_SIZE;
    const std::string raw(version, strnlen(version, VERSION_TEXT_LENGTH));
    const std::string shown = Printable(raw);
    if (!FamilyMatches(raw)) {
      const std::string image_family = shown.empty() ? "none" : Printable(raw.substr(0, FAMILY_CODE_LENGTH));
      const std::string what = "image version \"" + shown + "\" is for family " + image_family +
                               ", but this tool updates family " + FAMILY_CODE + " devices";
      if (!options_.force) {
        return Fail(Stage::Load, kExitFile, what + ". Use --force to flash it anyway.");
      }
      reporter_.Warning(what + "; flashing anyway (--force).");
    }
    reporter_.End(Stage::Load,
                  "version " + shown + ", " + Grouped(application_) + " application bytes in " +
                      Grouped(blocks_) + " blocks",
                  {{"size", size}, {"version", shown}, {"application_length", application_},
                   {"blocks", blocks_}, {"family_ok", FamilyMatches(raw)}});
    return kExitSuccess;
  }

  int Connect() {
    if (options_.port) platform::SetEnvironment(PORT_SETTING, *options_.port);
    const std::string port = ActivePortPath();
    reporter_.Begin(Stage::Connect, "Connecting to " + port);
    const int32_t result = MCU_Update_Connect();
    switch (result) {
      case 1:
        reporter_.End(Stage::Connect, "connected", {{"port", port}});
        return kExitSuccess;
      case -1: return Fail(Stage::Connect, kExitConnect, ExplainOpenFailure(port));
      case -11: return Fail(Stage::Connect, kExitConnect, ExplainSilentDevice(port, FAMILY_CODE));
      case -5:
        return Fail(Stage::Connect, kExitConnect,
                    "the library could not start its receiver thread (out of resources?).");
    }
    return Fail(Stage::Connect, kExitConnect, "connecting failed (code " + std::to_string(result) + ").");
  }

  int Sequence() {
    kelvor::UpdateSequence sequence([this] { return options_.verify; });
    sequence.Begin();
    uint64_t written = 0;
    uint64_t checked = 0;
    Stage stage = Stage::Erase;
    reporter_.Begin(stage, "Entering update mode and erasing (may take several seconds)");
    while (sequence.running()) {
      if (sequence.state() == kelvor::STATE_START_CHECK) {
        stage = Stage::Verify;
        reporter_.Begin(stage, "Verifying " + Grouped(blocks_) + " blocks");
      } else if (sequence.state() == kelvor::STATE_FINISH) {
        stage = Stage::Finish;
        reporter_.Begin(stage, "Finishing and restarting the device");
      }
      if (platform::Interrupted()) return Interrupted(stage);

      device_changed_ = true;
      const kelvor::StepReport step = sequence.Step();
      switch (step.performed) {
        case kelvor::STATE_ENTER_AND_ERASE:
          if (step.ending != kelvor::SequenceEnding::None) {
            return Fail(stage, kExitErase, EraseFailure(step.result));
          }
          reporter_.End(stage, "");
          stage = Stage::Write;
          reporter_.Begin(stage, "Writing " + Grouped(blocks_) + " blocks (" +
                                     HumanBytes(double(application_)) + ")");
          break;
        case kelvor::STATE_START_WRITE:
          if (step.ending != kelvor::SequenceEnding::None) {
            return Fail(stage, kExitWrite, "the library found no application part in the image.");
          }
          break;
        case kelvor::STATE_WRITE:
          if (step.ending != kelvor::SequenceEnding::None) {
            return Fail(stage, kExitWrite,
                        "writing block " + Grouped(written + 1) + " of " + Grouped(blocks_) +
                            " (flash " + Hex(BlockAddress(written)) +
                            ") failed: the device did not acknowledge it. The application is "
                            "incomplete: run flash again.");
          }
          ++written;
          reporter_.Update(stage, step.percent, Bytes(written), application_);
          if (sequence.state() != kelvor::STATE_WRITE) LoopDone(stage, written);
          break;
        case kelvor::STATE_START_CHECK:
          if (step.ending != kelvor::SequenceEnding::None) {
            return Fail(stage, kExitVerify, "the library found no application part to verify.");
          }
          break;
        case kelvor::STATE_CHECK:
          if (step.ending != kelvor::SequenceEnding::None) {
            return Fail(stage, kExitVerify, CheckFailure(step.result, checked));
          }
          ++checked;
          reporter_.Update(stage, step.percent, Bytes(checked), application_);
          if (sequence.state() != kelvor::STATE_CHECK) LoopDone(stage, checked);
          break;
        case kelvor::STATE_FINISH:
          if (step.ending == kelvor::SequenceEnding::FinishFailed) {
            return Fail(stage, kExitFinish, FinishFailure(step.result));
          }
          if (step.ending == kelvor::SequenceEnding::RebootFailed) {
            return Fail(Stage::Reboot, kExitReboot,
                        "the device did not acknowledge the restart. The update is complete; "
                        "power-cycle the device to start the new firmware.");
          }
          reporter_.End(stage, "");
          break;
        case kelvor::STATE_IDLE:
          break;
      }
    }
    reporter_.Succeed("Update finished: " + HumanBytes(double(application_)) + " written" +
                          (options_.verify ? " and verified" : "") + "; the device restarts.",
                      {{"bytes", application_}, {"blocks", blocks_}, {"verified", options_.verify}});
    return kExitSuccess;
  }

  uint64_t Bytes(uint64_t blocks) const { return std::min(blocks * BLOCK_SIZE, application_); }

  void LoopDone(Stage stage, uint64_t blocks) {
    reporter_.End(stage, HumanBytes(double(Bytes(blocks))) + " (" + Grouped(blocks) + " blocks)");
  }

  std::string CheckFailure(int32_t result, uint64_t checked) const {
    const std::string where = "block " + Grouped(checked + 1) + " of " + Grouped(blocks_) +
                              " (flash " + Hex(BlockAddress(checked)) + ")";
    switch (result) {
      case -23:
        return "verify failed: the device's flash differs from the image in " + where +
               ". Run flash again; if it persists the flash may be worn or the image damaged.";
      case -25:
        return "verify failed: reading " + where + " back got no valid answer. Check the cable and run flash again.";
    }
    return "verify failed at " + where + " (code " + std::to_string(result) + ").";
  }

  const FlashOptions& options_;
  Reporter& reporter_;
  uint64_t application_ = 0;
  uint64_t blocks_ = 0;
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
