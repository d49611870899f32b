/*
 * Fills the stage table declared in stages.h and answers lookups on it. Each row of kStages ties a
 * Stage to its exit code, its help text, the update sequence states and endings that belong to it,
 * and three text functions that turn a RunFacts into a start line, an end note or a failure
 * explanation. Row, RowOf and Find search the table linearly. ExitCodeRows merges the stage codes
 * with kOtherCodes and sorts them, and ExitCodeHelp lays those rows out for --help. Several
 * explain functions first ask PortGone whether the port vanished, and report that before looking
 * at the library's result code.
 */
#include "stages.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Kelvor_MCU_Update.h"
#include "image_facts.h"
#include "image_formats.h"
#include "port_diagnosis.h"
#include "protocol.h"
#include "session_settings.h"
#include "text_format.h"

namespace kelvor::cli {
namespace {

// f.done counts finished blocks, so the failing block is done + 1 counting from one, and its flash
// address is the base plus done whole blocks. With 512-byte blocks and done = 3 this reads "block
// 4 of …" at APP_FLASH_ADDRESS + 0x600.
std::string BlockWhere(const RunFacts& f) {
  return "block " + Grouped(f.done + 1) + " of " + Grouped(f.blocks) + " (flash " +
         formats::Hex32(APP_FLASH_ADDRESS + f.done * BLOCK_SIZE) + ")";
}

// done * BLOCK_SIZE overshoots when the last block is only partly filled, so it is capped at the
// application size. For example, 1000 application bytes make 2 blocks, and done = 2 gives 1024,
// which is shown as 1000 bytes.
std::string LoopNote(const RunFacts& f) {
  return HumanBytes(double(std::min(f.done * BLOCK_SIZE, f.application))) + " (" + Grouped(f.done) +
         " blocks)";
}

// The end note for stages with nothing to add: an empty string.
std::string NoNote(const RunFacts&) { return ""; }

std::string ExplainLoad(const RunFacts& f) {
  switch (f.result) {
    case MCU_LOAD_CANNOT_OPEN:
      // When the load left no errno (os_error 0), EACCES is used so that strerror still gives a
      // reason.
      return "cannot open " + f.file + ": " + std::strerror(f.os_error ? f.os_error : EACCES) + ".";
    case MCU_LOAD_NOTHING_READ: return f.file + " is empty or could not be read.";
    case MCU_LOAD_REWIND_FAILED: return "cannot rewind " + f.file + " (is it a pipe?).";
    case MCU_LOAD_NO_MEMORY: return "not enough memory to hold " + f.file + ".";
    case MCU_LOAD_TOO_LARGE: return f.file + " is too large (the limit is 4 GiB).";
  }
  // Result codes this switch does not name fall through to a generic line that shows the number.
  return "loading " + f.file + " failed (code " + std::to_string(f.result) + ").";
}

std::string ExplainConnect(const RunFacts& f) {
  switch (f.result) {
    // Both helpers diagnose the port itself; NO_DEVICE also passes the session so the explanation
    // can ask it.
    case MCU_CONNECT_PORT_FAILED: return ExplainOpenFailure(f.port);
    case MCU_CONNECT_NO_DEVICE: return ExplainNoDevice(f.session, f.port);
    case MCU_CONNECT_THREAD_FAILED:
      return "the library could not start its receiver thread (out of resources?).";
  }
  return "connecting failed (code " + std::to_string(f.result) + ").";
}

std::string ExplainErase(const RunFacts& f) {
  // A vanished adapter outranks the result code: whatever the library returned, the text tells the
  // user to reconnect.
  if (PortGone(f.port)) {
    return "could not enter update mode and erase: " + PortGoneText(f.port) +
           ". Reconnect the device, power-cycle it and run flash again.";
  }
  std::string why;
  switch (f.result) {
    case MCU_ENTER_MODE_QUERY_FAILED: why = "the device did not answer the mode query"; break;
    case MCU_ENTER_SWITCH_FAILED: why = "the device did not switch into update mode"; break;
    case MCU_ENTER_NOT_UPDATE_MODE: why = "the device does not report update mode"; break;
    case MCU_ENTER_UNLOCK_FAILED:
      why = std::string("the device refused to unlock (is ") + UNLOCK_WORD_SETTING + " right for this device?)";
      break;
    case MCU_ENTER_ERASE_FAILED:
      why = "erasing the application flash failed; the application may be partly erased";
      break;
    // An unknown enter or erase code still ends in the power-cycle advice below.
    default: why = "code " + std::to_string(f.result);
  }
  return "could not enter update mode and erase: " + why + ". Power-cycle the device and run flash again.";
}

std::string ExplainWrite(const RunFacts& f) {
  // This ending means the write loop never began, so there is no block position to report.
  if (f.ending == SequenceEnding::StartWriteFailed) {
    return "the library found no application part in the image.";
  }
  if (PortGone(f.port)) {
    return "writing " + BlockWhere(f) + " failed: " + PortGoneText(f.port) +
           ". The application is incomplete: reconnect the device and run flash again.";
  }
  return "writing " + BlockWhere(f) +
         " failed: the device did not acknowledge it. The application is incomplete: run flash again.";
}

std::string ExplainVerify(const RunFacts& f) {
  if (f.ending == SequenceEnding::CheckStartFailed) {
    return "the library found no application part to verify.";
  }
  if (PortGone(f.port)) {
    return "reading " + BlockWhere(f) + " back failed: " + PortGoneText(f.port) +
           ". The application may be incomplete: reconnect the device and run flash again.";
  }
  // In proving mode the read-back stands in for acknowledgements that could not be trusted. Only
  // MISMATCH and READ_FAILED get the proving wording; any other code falls through to the plain
  // texts below.
  if (f.proving) {
    // The acknowledgements could not be trusted, and the read-back could not
    // make up for them.
    const std::string unproven =
        "the write could not be proven: replies went astray during the writes, so the device's "
        "acknowledgements do not show which blocks it stored, and ";
    switch (f.result) {
      case MCU_CHECK_MISMATCH:
        // f.retries is the run's --retries, pluralised here: 1 gives "1 time", 3 gives "3 times".
        return unproven + BlockWhere(f) + " still differs from the image after it was written again " +
               std::to_string(f.retries) + (f.retries == 1 ? " time" : " times") +
               ". The application is incomplete: check the cable and run flash again.";
      case MCU_CHECK_READ_FAILED:
        return unproven + "reading " + BlockWhere(f) +
               " back got no valid answer. The application may be incomplete: check the cable and run flash "
               "again.";
    }
  }
  switch (f.result) {
    case MCU_CHECK_MISMATCH:
      return "verify failed: the device's flash does not match the image in " + BlockWhere(f) +
             ". Run flash again; if it persists the flash may be worn or the image damaged.";
    case MCU_CHECK_READ_FAILED:
      return "verify failed: reading " + BlockWhere(f) +
             " back got no valid answer (none came, or only replies that went astray). Check the cable and "
             "run flash again.";
  }
  return "verify failed at " + BlockWhere(f) + " (code " + std::to_string(f.result) + ").";
}

std::string ExplainFinish(const RunFacts& f) {
  // These two endings come from the sequence's own read-back of the info block, not from a library
  // result, so they are checked before the port and the code.
  if (f.ending == SequenceEnding::InfoBlockDiffers) {
    return "the info block read back after finishing does not match the image's: the device did not store "
           "it. The application is written but not sealed; run flash again.";
  }
  if (f.ending == SequenceEnding::InfoBlockUnproven) {
    return "the info block could not be proven: replies went astray while it was written, and the device "
           "does not answer a read-back of it. Run flash again.";
  }
  if (PortGone(f.port)) {
    return "finishing the update failed: " + PortGoneText(f.port) +
           ". The application is written but not sealed; reconnect the device and run flash again.";
  }
  std::string why;
  switch (f.result) {
    case MCU_FINISH_INFO_BLOCK_FAILED: why = "writing the info block failed"; break;
    case MCU_FINISH_COMMAND_FAILED:
      // The library's code covers a refusal, a missing answer and a malformed
      // seal setting alike; blame the setting only where one is set.
      why = "the device did not accept the finish command (it refused it or did not answer)";
      // own_finish_seal is set only when the user supplied a seal, so the built-in seal is never
      // blamed.
      if (f.own_finish_seal) why += std::string("; is ") + FINISH_SEAL_SETTING + " right for this device?";
      break;
    case MCU_FINISH_STATUS_FAILED: why = "the device did not answer the status query"; break;
    default: why = "code " + std::to_string(f.result);
  }
  return "finishing the update failed: " + why +
         ". The application is written but not sealed; run flash again.";
}

// The facts are ignored: a failed restart comes after a complete update and always has the same
// advice.
std::string ExplainReboot(const RunFacts&) {
  return "the device did not acknowledge the restart. The update is complete; "
         "power-cycle the device to start the new firmware.";
}

// Find returns the first row whose list holds the key, so each real state or ending must appear in
// one row only. The padding values STATE_IDLE and None appear in many rows, which is why RowOf
// filters them out before searching.
constexpr StageRow kStages[] = {
    {.stage = Stage::Load,
     .name = "load",
     .exit_code = kExitFile,
     .meaning = "image file: missing, unreadable, empty, over 16 MiB, no application part,\n"
                "wrong family, larger than the device's flash, or an Intel HEX, S-record\n"
                "or ELF file refused (the message says where)",
     .states = {STATE_IDLE, STATE_IDLE},
     .endings = {SequenceEnding::None, SequenceEnding::None, SequenceEnding::None},
     .start = [](const RunFacts& f) { return "Loading " + f.file; },
     .end =
         [](const RunFacts& f) {
           return "version " + f.version + ", " + Grouped(f.application) + " application bytes in " +
                  Grouped(f.blocks) + " blocks";
         },
     .explain = ExplainLoad},
    {.stage = Stage::Connect,
     .name = "connect",
     .exit_code = kExitConnect,
     .meaning = "connect: port missing, permission denied, busy, no device answered, or several answered to auto",
     .states = {STATE_IDLE, STATE_IDLE},
     .endings = {SequenceEnding::None, SequenceEnding::None, SequenceEnding::None},
     .start = [](const RunFacts& f) { return "Connecting to " + f.port; },
     .end = [](const RunFacts& f) { return f.device.empty() ? std::string("connected") : "connected: " + f.device; },
     .explain = ExplainConnect},
    {.stage = Stage::Erase,
     .name = "erase",
     .exit_code = kExitErase,
     .meaning = "entering update mode, unlocking or erasing failed",
     .states = {STATE_ENTER_AND_ERASE, STATE_IDLE},
     .endings = {SequenceEnding::EnterAndEraseFailed, SequenceEnding::None, SequenceEnding::None},
     .start =
         [](const RunFacts&) {
           return std::string("Entering update mode and erasing (may take several seconds)");
         },
     .end = NoNote,
     .explain = ExplainErase},
    {.stage = Stage::Write,
     .name = "write",
     .exit_code = kExitWrite,
     .meaning = "writing a block failed",
     .states = {STATE_START_WRITE, STATE_WRITE},
     .endings = {SequenceEnding::StartWriteFailed, SequenceEnding::WriteFailed, SequenceEnding::None},
     .start =
         [](const RunFacts& f) {
           return "Writing " + Grouped(f.blocks) + " blocks (" + HumanBytes(double(f.application)) + ")";
         },
     .end = LoopNote,
     .explain = ExplainWrite},
    {.stage = Stage::Verify,
     .name = "verify",
     .exit_code = kExitVerify,
     .meaning = "verify: the read-back differs from the image or could not be read, or a\n"
                "write could not be proven after replies went astray",
     .states = {STATE_START_CHECK, STATE_CHECK},
     .endings = {SequenceEnding::CheckStartFailed, SequenceEnding::CheckFailed, SequenceEnding::None},
     .start =
         [](const RunFacts& f) {
           return f.proving ? "Reading back " + Grouped(f.blocks) +
                                  " blocks to prove them (replies went astray during the writes)"
                            : "Verifying " + Grouped(f.blocks) + " blocks";
         },
     .end = LoopNote,
     .explain = ExplainVerify},
    {.stage = Stage::Finish,
     .name = "finish",
     .exit_code = kExitFinish,
     .meaning = "finish: info block (its write or read-back), finish command or status query failed",
     .states = {STATE_FINISH, STATE_IDLE},
     .endings = {SequenceEnding::FinishFailed, SequenceEnding::InfoBlockDiffers, SequenceEnding::InfoBlockUnproven},
     .start = [](const RunFacts&) { return std::string("Finishing and restarting the device"); },
     .end = NoNote,
     .explain = ExplainFinish},
    // The restart is the finish step's last call: it fails on its own but
    // never starts or ends as a stage of its own.
    {.stage = Stage::Reboot,
     .name = "reboot",
     .exit_code = kExitReboot,
     .meaning = "reboot: the device did not acknowledge the restart (update complete)",
     .states = {STATE_IDLE, STATE_IDLE},
     .endings = {SequenceEnding::RebootFailed, SequenceEnding::None, SequenceEnding::None},
     .start = nullptr,
     .end = NoNote,
     .explain = ExplainReboot},
};

// The codes that belong to no stage.
constexpr ExitCodeRow kOtherCodes[] = {
    {kExitSuccess, "success"},
    {kExitInternal, "internal error"},
    {kExitUsage, "usage error (bad command line, or an output file that cannot be written)"},
    {kExitSomeFailed, "some devices failed (a run over several ports; each device's own code\n"
                      "is in the table and the JSON)"},
    {kExitInterrupted, "interrupted (Ctrl-C, SIGTERM, SIGHUP, or output gone); the device's application\n"
                       "may be incomplete"},
};

// member is a pointer to one of StageRow's array members (states or endings), so one search serves
// both RowOf overloads.
template <typename Key, typename Member>
const StageRow* Find(Key key, Member member) {
  for (const StageRow& row : kStages) {
    // std::ranges::find over the row's fixed array; reaching end() means this row does not hold
    // the key.
    if (std::ranges::find(row.*member, key) != (row.*member).end()) return &row;
  }
  return nullptr;
}

}  // namespace

// Searches by the stage field. Each Stage value has exactly one row in kStages, so a reference to
// the match is returned.
const StageRow& Row(Stage stage) {
  return *std::ranges::find(kStages, stage, &StageRow::stage);
}

const StageRow* RowOf(UpdateState state) {
  // Without this check STATE_IDLE would match the Load row's padding. The Reboot row lists only
  // STATE_IDLE, so no state ever maps to it.
  return state == STATE_IDLE ? nullptr : Find(state, &StageRow::states);
}

const StageRow* RowOf(SequenceEnding ending) {
  // None is padding in every row, so it is turned away here. An ending listed in no row, such as
  // Succeeded, makes Find return null.
  return ending == SequenceEnding::None ? nullptr : Find(ending, &StageRow::endings);
}

std::vector<ExitCodeRow> ExitCodeRows() {
  // The stage-less codes come first, then one row per stage. The sort gives 0, 1, 2, then 3 to 9,
  // then 10, then 130.
  std::vector<ExitCodeRow> rows(std::begin(kOtherCodes), std::end(kOtherCodes));
  for (const StageRow& row : kStages) rows.push_back({row.exit_code, row.meaning});
  std::ranges::sort(rows, {}, &ExitCodeRow::code);
  return rows;
}

std::string ExitCodeHelp() {
  // Seven columns in all: the two-space prefix plus a code field five wide, so wrapped meaning
  // lines line up under the first one.
  constexpr std::string_view kIndent = "       ";  // two spaces, then the code in five columns
  std::string text = "Exit codes:";
  for (const ExitCodeRow& row : ExitCodeRows()) {
    std::string code = std::to_string(row.code);
    // Pads the code to five columns: 3 becomes "3    " and 130 becomes "130  ". The meaning then
    // starts at column eight.
    code.resize(kIndent.size() - 2, ' ');
    text += "\n  " + code;
    for (const char c : row.meaning) {
      // A '\n' in a meaning marks where its help line wraps. It becomes a new line indented by
      // kIndent, so the continuation sits under the start of the meaning.
      if (c == '\n') {
        text += "\n";
        text += kIndent;
      } else {
        text += c;
      }
    }
  }
  return text;
}

}  // namespace kelvor::cli
