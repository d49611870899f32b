// The update as a sequence of steps over the library's exports, shared by the
// window (one step per timer tick) and the command line (a loop). Toolkit-free:
// it calls the library and reports; front ends render.
#pragma once

#include <cstdint>
#include <functional>

namespace kelvor {

enum UpdateState : int32_t {
  STATE_IDLE = 0,
  STATE_ENTER_AND_ERASE = 1,
  STATE_START_WRITE = 2,
  STATE_WRITE = 3,
  STATE_START_CHECK = 4,
  STATE_CHECK = 5,
  STATE_FINISH = 6,
};

enum class SequenceEnding {
  None,  // the sequence goes on
  EnterAndEraseFailed,
  StartWriteFailed,
  WriteFailed,
  CheckStartFailed,
  CheckFailed,
  FinishFailed,
  RebootFailed,
  Succeeded,
};

// The operator's text for an ending; empty for None.
const char* EndingMessage(SequenceEnding ending);

struct StepReport {
  UpdateState performed = STATE_IDLE;  // the state whose step ran
  int32_t result = 0;     // the result of the step's first library call
  int32_t percent = -1;   // write or check progress after the step; -1 where there is none
  SequenceEnding ending = SequenceEnding::None;
  // A block write or read-back that failed and will be sent again by the next
  // step: which attempt this was for the block (1 for the first retry to come).
  int32_t retry = 0;
};

class UpdateSequence {
 public:
  // Called once, when the write loop reports that it is finished: true runs
  // the read-back check before finishing.
  using CheckWanted = std::function<bool()>;

  // Without a question of its own the sequence finishes without the check,
  // unless a step is handed one.
  UpdateSequence() = default;
  explicit UpdateSequence(CheckWanted check_wanted) : check_wanted_(std::move(check_wanted)) {}

  UpdateState state() const { return state_; }
  bool running() const { return state_ != STATE_IDLE; }

  // How often a block write or read-back that failed is sent again before the
  // run fails. The library keeps its cursor on a failed block, so the next
  // DoUpdate/DoCheck sends the same block. 0 (the default, the window's
  // behaviour): the first failure ends the run.
  void SetRetries(int32_t retries) { retries_ = retries < 0 ? 0 : retries; }

  // Starts a run from the first step with the image the library holds.
  void Begin() {
    state_ = STATE_ENTER_AND_ERASE;
    block_attempts_ = 0;
  }

  // Performs the current state's step. After an ending the state is idle.
  // In the idle state (or any unknown one) nothing is called.
  StepReport Step() { return Step(check_wanted_); }
  // The same, asking `check_wanted` in place of the sequence's own question:
  // for a caller whose answer lives in whoever runs this step (a window's check box).
  StepReport Step(const CheckWanted& check_wanted);

 private:
  StepReport End(StepReport report, SequenceEnding ending);
  // A failed block: a retry while the block has some left, else the ending.
  StepReport RetryOrEnd(StepReport report, SequenceEnding ending);

  CheckWanted check_wanted_;
  UpdateState state_ = STATE_IDLE;
  int32_t retries_ = 0;
  int32_t block_attempts_ = 0;  // retries spent on the current block
};

}  // namespace kelvor
