// The update sequence's two targets outside the library: the default
// session's exports (the window, as the fourteen exports are documented) and a
// session handle's (the command line, one per device).
#pragma once

#include "Kelvor_MCU_Update_Ext.h"
#include "update_sequence.h"

namespace kelvor {

// The process's default session, through the fourteen exports and their
// extension twins. One for the process.
UpdateTarget& DefaultSessionTarget();

// A session's calls. `session` outlives the target.
class SessionTarget final : public UpdateTarget {
 public:
  explicit SessionTarget(MCU_Session* session) : session_(session) {}
  int32_t EnterAndErase() override { return MCU_Session_EnterAndErase(session_); }
  int32_t StartWrite() override { return MCU_Session_StartWrite(session_); }
  int32_t WriteNext() override { return MCU_Session_WriteNext(session_); }
  int32_t WriteProgress(int32_t* percent) override { return MCU_Session_WriteProgress(session_, percent); }
  int32_t StartCheck() override { return MCU_Session_StartCheck(session_); }
  int32_t CheckNext() override { return MCU_Session_CheckNext(session_); }
  int32_t CheckProgress(int32_t* percent) override { return MCU_Session_CheckProgress(session_, percent); }
  int32_t RewriteCheckedBlock() override { return MCU_Session_RewriteCheckedBlock(session_); }
  int32_t CheckInfoBlock() override { return MCU_Session_CheckInfoBlock(session_); }
  int32_t Finish() override { return MCU_Session_Finish(session_); }
  int32_t Reboot() override { return MCU_Session_Reboot(session_); }
  void SettleLine() override { (void)MCU_Session_SettleLine(session_); }
  LineCounts Counts() override {
    MCU_Update_LineCounters counters{};
    (void)MCU_Session_GetLineCounters(session_, &counters, sizeof counters);
    return {.stray_replies = counters.stray_replies, .time_outs = counters.time_outs};
  }

 private:
  MCU_Session* session_;
};

}  // namespace kelvor
