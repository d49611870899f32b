// What each device's session is made with: the command line's options and,
// where an option is absent, this program's environment variables. The one
// place in the command line that reads those variables; the library takes
// everything through MCU_Session_Create.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "Kelvor_MCU_Update_Ext.h"
#include "key_setting.h"

namespace kelvor::cli {

// The port a command uses without --port: KELVOR_MCU_PORT when set and not
// empty, else the platform's default.
[[nodiscard]] std::string DefaultPortName();
// KELVOR_MCU_PORT alone; empty when unset or empty.
[[nodiscard]] std::string ConfiguredPortName();

// What a run's sessions share; the port is each session's own.
struct SessionChoices {
  std::string trace;         // the wire trace's file, "-" for standard error; empty: none
  std::string trace_source;  // "--trace" or the variable, for messages about the file
  std::string unlock_word;   // empty: the library's built-in word
  std::string finish_seal;   // empty: the built-in seal
  uint64_t trace_max = 0;    // 0: the library's bound
  int32_t retries = 0;
};

// --trace, else KELVOR_MCU_TRACE; the bound from KELVOR_MCU_TRACE_MAX. The
// keys only `with_keys`: a session that never unlocks or finishes (info)
// does not depend on them.
[[nodiscard]] SessionChoices ReadSessionChoices(const std::optional<std::string>& trace_option, bool with_keys,
                                                int32_t retries = 0);

// Empty when the library takes the keys, else what is wrong with them: asked
// before any device is touched.
[[nodiscard]] std::string KeysProblem(const SessionChoices& choices);

// How many sessions an interrupt can reach at once; a run never has more.
inline constexpr size_t kMaxLiveSessions = 1024;

// One device's session, known to the interrupt handler while it lives, so
// that a Ctrl-C stops it at its next safe point (before an erase).
class Session {
 public:
  Session() = default;
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // For `port` as named (never auto: the command line finds that port
  // itself): MCU_SESSION_OK, or what MCU_Session_Create answered.
  [[nodiscard]] int32_t Create(const std::string& port, const SessionChoices& choices);
  MCU_Session* get() const { return session_; }

  // Closes the port; then why the wire trace stopped short, or empty.
  [[nodiscard]] std::string DisconnectAndTraceProblem();

 private:
  MCU_Session* session_ = nullptr;
  size_t slot_ = kMaxLiveSessions;  // its place among the live sessions
};

// For the first interrupt: asks every live session to stop. Safe in a signal
// handler (atomics and MCU_Session_RequestStop only).
void StopEverySession();

}  // namespace kelvor::cli
