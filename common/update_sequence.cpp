#include "update_sequence.h"

#include "Kelvor_MCU_Update.h"

namespace kelvor {

const char* EndingMessage(SequenceEnding ending) {
  switch (ending) {
    case SequenceEnding::None: return "";
    case SequenceEnding::EnterAndEraseFailed: return "Enter update mode and erase flash is failed!!!";
    case SequenceEnding::StartWriteFailed: return "Start update error!!!";
    case SequenceEnding::WriteFailed: return "Update is failed!!!";
    case SequenceEnding::CheckStartFailed:
    case SequenceEnding::CheckFailed: return "Check error!!!";
    case SequenceEnding::FinishFailed: return "Update error!!!";
    case SequenceEnding::RebootFailed: return "Reboot failed!!!";
    case SequenceEnding::Succeeded: return "Update finished, system will restart after 3 sec.";
  }
  return "";
}

StepReport UpdateSequence::End(StepReport report, SequenceEnding ending) {
  report.ending = ending;
  state_ = STATE_IDLE;
  return report;
}

StepReport UpdateSequence::RetryOrEnd(StepReport report, SequenceEnding ending) {
  if (block_attempts_ >= retries_) return End(report, ending);
  report.retry = ++block_attempts_;
  return report;
}

StepReport UpdateSequence::Step(const CheckWanted& check_wanted) {
  StepReport report;
  report.performed = state_;
  switch (state_) {
    case STATE_ENTER_AND_ERASE:
      report.result = MCU_Update_EnterUpdateModeAndEraseFlash();
      if (report.result != MCU_ENTER_OK) return End(report, SequenceEnding::EnterAndEraseFailed);
      state_ = STATE_START_WRITE;
      return report;

    case STATE_START_WRITE:
      report.result = MCU_Update_Start();
      if (report.result != MCU_START_OK) return End(report, SequenceEnding::StartWriteFailed);
      state_ = STATE_WRITE;
      return report;

    case STATE_WRITE: {
      report.result = MCU_Update_DoUpdate();
      if (report.result == MCU_WRITE_FAILED) return RetryOrEnd(report, SequenceEnding::WriteFailed);
      if (report.result != MCU_WRITE_OK) return End(report, SequenceEnding::WriteFailed);
      block_attempts_ = 0;
      int32_t percent = 0;
      if (MCU_Update_IsUpdateFinish(&percent) == MCU_PROGRESS_FINISHED) {
        state_ = check_wanted && check_wanted() ? STATE_START_CHECK : STATE_FINISH;
      }
      report.percent = percent;
      return report;
    }

    case STATE_START_CHECK:
      report.result = MCU_Update_Check_Start();
      if (report.result != MCU_START_OK) return End(report, SequenceEnding::CheckStartFailed);
      block_attempts_ = 0;
      state_ = STATE_CHECK;
      return report;

    case STATE_CHECK: {
      report.result = MCU_Update_DoCheck();
      // A read-back that got no valid answer is asked again; a block that
      // arrived and differs is a fault of the flash, not of the line.
      if (report.result == MCU_CHECK_READ_FAILED) return RetryOrEnd(report, SequenceEnding::CheckFailed);
      if (report.result != MCU_CHECK_OK) return End(report, SequenceEnding::CheckFailed);
      block_attempts_ = 0;
      int32_t percent = 0;
      if (MCU_Update_IsCheckFinish(&percent) == MCU_PROGRESS_FINISHED) state_ = STATE_FINISH;
      report.percent = percent;
      return report;
    }

    case STATE_FINISH:
      report.result = MCU_Update_Finish();
      if (report.result != MCU_FINISH_OK) return End(report, SequenceEnding::FinishFailed);
      return End(report, MCU_Update_Reboot() == MCU_REBOOT_OK ? SequenceEnding::Succeeded
                                                  : SequenceEnding::RebootFailed);

    case STATE_IDLE:
    default:
      return report;
  }
}

}  // namespace kelvor
