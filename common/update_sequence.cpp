#include "update_sequence.h"

#include "Kelvor_MCU_Update.h"  // the results' names

namespace kelvor {

const char* EndingMessage(SequenceEnding ending) {
  switch (ending) {
    case SequenceEnding::None: return "";
    case SequenceEnding::EnterAndEraseFailed: return "Enter update mode and erase flash is failed!!!";
    case SequenceEnding::StartWriteFailed: return "Start update error!!!";
    case SequenceEnding::WriteFailed: return "Update is failed!!!";
    case SequenceEnding::CheckStartFailed:
    case SequenceEnding::CheckFailed: return "Check error!!!";
    case SequenceEnding::FinishFailed:
    case SequenceEnding::InfoBlockDiffers:
    case SequenceEnding::InfoBlockUnproven: return "Update error!!!";
    case SequenceEnding::RebootFailed: return "Reboot failed!!!";
    case SequenceEnding::Succeeded: return "Update finished, system will restart after 3 sec.";
  }
  return "";
}

void UpdateSequence::Begin() {
  state_ = STATE_ENTER_AND_ERASE;
  block_attempts_ = 0;
  out_of_step_ = false;
  rewrote_ = false;
  proof_ = {};
  const UpdateTarget::LineCounts counters = target_.Counts();
  strays_at_begin_ = counters.stray_replies;
  time_outs_at_begin_ = counters.time_outs;
}

void UpdateSequence::SettleAndCount() {
  target_.SettleLine();
  const UpdateTarget::LineCounts counters = target_.Counts();
  proof_.stray_replies = counters.stray_replies - strays_at_begin_;
  proof_.time_outs = counters.time_outs - time_outs_at_begin_;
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

StepReport UpdateSequence::WriteStep(StepReport report, const CheckWanted& check_wanted) {
  report.result = target_.WriteNext();
  if (report.result == MCU_WRITE_FAILED) {
    out_of_step_ = true;
    return RetryOrEnd(report, SequenceEnding::WriteFailed);
  }
  if (report.result != MCU_WRITE_OK) return End(report, SequenceEnding::WriteFailed);
  block_attempts_ = 0;
  int32_t percent = 0;
  if (target_.WriteProgress(&percent) == MCU_PROGRESS_FINISHED) {
    // A reply sent twice may still be on its way after the last block's.
    SettleAndCount();
    if (proof_.stray_replies != strays_at_write_ || proof_.time_outs != time_outs_at_write_) out_of_step_ = true;
    proof_.proving = out_of_step_;
    const bool check = check_wanted && check_wanted();
    state_ = check || out_of_step_ ? STATE_START_CHECK : STATE_FINISH;
  }
  report.percent = percent;
  return report;
}

StepReport UpdateSequence::CheckStep(StepReport report) {
  report.result = target_.CheckNext();
  // A read-back that got no valid answer is asked again.
  if (report.result == MCU_CHECK_READ_FAILED) return RetryOrEnd(report, SequenceEnding::CheckFailed);
  if (report.result == MCU_CHECK_MISMATCH && out_of_step_) {
    // An acknowledgement that answered another request: the block may never
    // have been stored. Written again, then read again by the next step.
    if (block_attempts_ >= retries_) return End(report, SequenceEnding::CheckFailed);
    report.retry = ++block_attempts_;
    report.rewrote = true;
    report.rewrite = target_.RewriteCheckedBlock();
    rewrote_ = true;
    return report;
  }
  // Read back in step and different: a fault of the flash, not of the line.
  if (report.result != MCU_CHECK_OK) return End(report, SequenceEnding::CheckFailed);
  block_attempts_ = 0;
  int32_t percent = 0;
  if (target_.CheckProgress(&percent) == MCU_PROGRESS_FINISHED) {
    proof_.verified = true;
    state_ = STATE_FINISH;
  }
  report.percent = percent;
  return report;
}

StepReport UpdateSequence::FinishStep(StepReport report) {
  // A block written again may have been acknowledged twice.
  if (rewrote_) SettleAndCount();
  // Strays of the read-backs (which take only their own address) count
  // against the finish only from here on.
  const uint32_t strays_before = target_.Counts().stray_replies - strays_at_begin_;
  report.result = target_.Finish();
  if (report.result != MCU_FINISH_OK) return End(report, SequenceEnding::FinishFailed);

  const int32_t info = target_.CheckInfoBlock();
  if (info == MCU_CHECK_MISMATCH) {
    report.result = info;
    return End(report, SequenceEnding::InfoBlockDiffers);
  }
  proof_.info_block_read_back = info == MCU_CHECK_OK;
  if (!proof_.info_block_read_back) {
    // Unread, the info block stands on its acknowledgement, which counts only
    // if no reply went astray while it was written.
    SettleAndCount();
    if (out_of_step_ || proof_.stray_replies != strays_before) {
      report.result = info;
      return End(report, SequenceEnding::InfoBlockUnproven);
    }
  }
  if (const int32_t reboot = target_.Reboot(); reboot != MCU_REBOOT_OK) {
    report.result = reboot;
    return End(report, SequenceEnding::RebootFailed);
  }
  return End(report, SequenceEnding::Succeeded);
}

StepReport UpdateSequence::Step(const CheckWanted& check_wanted) {
  StepReport report;
  report.performed = state_;
  switch (state_) {
    case STATE_ENTER_AND_ERASE:
      report.result = target_.EnterAndErase();
      if (report.result != MCU_ENTER_OK) return End(report, SequenceEnding::EnterAndEraseFailed);
      state_ = STATE_START_WRITE;
      return report;

    case STATE_START_WRITE:
      report.result = target_.StartWrite();
      if (report.result != MCU_START_OK) return End(report, SequenceEnding::StartWriteFailed);
      {
        // What the line did before the writes (a device-information query
        // that timed out, say) says nothing of them; a stray that lands from
        // here on counts against them.
        const UpdateTarget::LineCounts counters = target_.Counts();
        strays_at_write_ = counters.stray_replies - strays_at_begin_;
        time_outs_at_write_ = counters.time_outs - time_outs_at_begin_;
      }
      state_ = STATE_WRITE;
      return report;

    case STATE_WRITE: return WriteStep(report, check_wanted);

    case STATE_START_CHECK:
      report.result = target_.StartCheck();
      if (report.result != MCU_START_OK) return End(report, SequenceEnding::CheckStartFailed);
      block_attempts_ = 0;
      state_ = STATE_CHECK;
      return report;

    case STATE_CHECK: return CheckStep(report);

    case STATE_FINISH: return FinishStep(report);

    case STATE_IDLE:
    default:
      return report;
  }
}

}  // namespace kelvor
