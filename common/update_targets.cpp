/*
 * Gives the update sequence the process's default session as a target: each sequence step forwards
 * to one default-session export unchanged, the line counts come from a single counters query, and
 * one function-local instance serves every caller.
 */
#include "update_targets.h"

namespace kelvor {
namespace {

class DefaultSession final : public UpdateTarget {
 public:
  int32_t EnterAndErase() override { return MCU_Update_EnterUpdateModeAndEraseFlash(); }
  int32_t StartWrite() override { return MCU_Update_Start(); }
  int32_t WriteNext() override { return MCU_Update_DoUpdate(); }
  int32_t WriteProgress(int32_t* percent) override { return MCU_Update_IsUpdateFinish(percent); }
  int32_t StartCheck() override { return MCU_Update_Check_Start(); }
  int32_t CheckNext() override { return MCU_Update_DoCheck(); }
  int32_t CheckProgress(int32_t* percent) override { return MCU_Update_IsCheckFinish(percent); }
  int32_t RewriteCheckedBlock() override { return MCU_Update_RewriteCheckedBlock(); }
  int32_t CheckInfoBlock() override { return MCU_Update_CheckInfoBlock(); }
  int32_t Finish() override { return MCU_Update_Finish(); }
  int32_t Reboot() override { return MCU_Update_Reboot(); }
  // The result is dropped; the sequence only needs the wait.
  void SettleLine() override { (void)MCU_Update_SettleLine(); }
  LineCounts Counts() override {
    // Zero-initialised, so any counter the query leaves unfilled reads as 0; the struct's size
    // travels with the call.
    MCU_Update_LineCounters counters{};
    (void)MCU_Update_GetLineCounters(&counters, sizeof counters);
    return {.stray_replies = counters.stray_replies, .time_outs = counters.time_outs};
  }
};

}  // namespace

UpdateTarget& DefaultSessionTarget() {
  // Built on first use; every call returns this same object.
  static DefaultSession target;
  return target;
}

}  // namespace kelvor
