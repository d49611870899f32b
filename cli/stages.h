// The stages of a flash run and the process's exit codes, as one table: each
// stage's exit code and what it means, the text that starts the stage, the
// note that ends it and the explanation of a failure. `--help` lists the exit
// codes from it (and a test holds the README's table to that list), so a code
// and its meaning are written here only.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Kelvor_MCU_Update_Ext.h"
#include "update_sequence.h"

namespace kelvor::cli {

// Exit codes: one per stage, so scripts can tell where a run stopped; their
// meanings are the rows of ExitCodeRows().
enum ExitCode : int {
  kExitSuccess = 0,
  kExitInternal = 1,
  kExitUsage = 2,
  kExitFile = 3,
  kExitConnect = 4,
  kExitErase = 5,
  kExitWrite = 6,
  kExitVerify = 7,
  kExitFinish = 8,
  kExitReboot = 9,
  kExitSomeFailed = 10,  // a run over several ports: each device's own code is in its row
  kExitInterrupted = 130,
};

enum class Stage { Load, Connect, Erase, Write, Verify, Finish, Reboot };

// What the stage texts draw on: the run as far as it has come.
struct RunFacts {
  std::string file;
  int os_error = 0;          // errno right after the load
  std::string version;       // the image's version text, printable
  std::string port;
  std::string device;        // what the connected device says it is, in one line
  uint64_t application = 0;  // application bytes of the image
  uint64_t blocks = 0;       // 512-byte blocks they make
  uint64_t done = 0;         // blocks the current write or check loop has finished
  int32_t result = 0;        // the failed library call's result
  SequenceEnding ending = SequenceEnding::None;  // how the update sequence ended, if it did
  bool proving = false;      // the read-back runs because replies went astray during the writes
  int retries = 0;           // the --retries of the run
  bool own_finish_seal = false;      // the run sends a finish seal of the user's, not the built-in one
  MCU_Session* session = nullptr;    // the device's session, once made: explanations ask it
};

struct StageRow {
  Stage stage;
  const char* name;    // in messages and JSON events
  ExitCode exit_code;  // when the run fails in this stage
  // The exit code's meaning for --help; a '\n' is where its help line wraps.
  std::string_view meaning;
  // The update sequence's states that run in this stage, and its endings that
  // fail in it (STATE_IDLE and None pad the lists).
  std::array<UpdateState, 2> states;
  std::array<SequenceEnding, 3> endings;
  std::string (*start)(const RunFacts&);   // null: the stage has no start line of its own
  std::string (*end)(const RunFacts&);     // the note of a stage that ended well
  std::string (*explain)(const RunFacts&); // why the stage's library call failed, and what to do
};

[[nodiscard]] const StageRow& Row(Stage stage);
// The stage that runs a state of the update sequence; null for STATE_IDLE.
[[nodiscard]] const StageRow* RowOf(UpdateState state);
// The stage in which an ending fails the run; null for None and Succeeded.
[[nodiscard]] const StageRow* RowOf(SequenceEnding ending);

[[nodiscard]] inline const char* StageName(Stage stage) { return Row(stage).name; }

// Every exit code with its meaning, ascending by code.
struct ExitCodeRow {
  int code;
  std::string_view meaning;  // '\n' where the help line wraps
};
[[nodiscard]] std::vector<ExitCodeRow> ExitCodeRows();

// "Exit codes:" and one row per code, as --help ends.
[[nodiscard]] std::string ExitCodeHelp();

}  // namespace kelvor::cli
