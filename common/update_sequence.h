// The update as a sequence of steps over one device's library calls, shared by
// the window (one step per timer tick, over the default session's exports),
// the command line (a loop over a session's) and the library's own whole-run
// call. Toolkit-free: it calls the library and reports; front ends render.
//
// What it proves. A block acknowledged by the device is "written". A block
// read back equal to the image is "verified". The write loop's
// acknowledgements are trusted only while the line stayed in step: when the
// loop met a time-out, a retry or a stray reply (one that no request was
// waiting for, counted by the library), an acknowledgement may have answered
// another request, so every block is read back before the run may succeed,
// with or without the read-back check asked for. A block that then differs is
// written again and read once more, within the retries. After finishing, the
// block holding the info block is read back where the device answers that.
#pragma once

#include <cstdint>
#include <functional>

namespace kelvor {

// The calls a run makes on one device, each answering as its export does
// (MCU_ENTER_*, MCU_START_*, MCU_WRITE_*, ...).
class UpdateTarget {
 public:
  struct LineCounts {
    uint32_t stray_replies = 0;
    uint32_t time_outs = 0;
  };
  virtual ~UpdateTarget() = default;
  virtual int32_t EnterAndErase() = 0;
  virtual int32_t StartWrite() = 0;
  virtual int32_t WriteNext() = 0;
  virtual int32_t WriteProgress(int32_t* percent) = 0;
  virtual int32_t StartCheck() = 0;
  virtual int32_t CheckNext() = 0;
  virtual int32_t CheckProgress(int32_t* percent) = 0;
  virtual int32_t RewriteCheckedBlock() = 0;
  virtual int32_t CheckInfoBlock() = 0;
  virtual int32_t Finish() = 0;
  virtual int32_t Reboot() = 0;
  // Waits until a reply sent twice or late has landed (see the extension header).
  virtual void SettleLine() = 0;
  // The counts only grow: a run compares two readings.
  virtual LineCounts Counts() = 0;
};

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
  InfoBlockDiffers,   // the info block read back after finishing is not the image's
  InfoBlockUnproven,  // replies went astray while finishing and the info block could not be read back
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
  // With a retry in the read-back: the block differed and was written again
  // (the result of that write is in `rewrite`), to be read back by the next step.
  bool rewrote = false;
  int32_t rewrite = 0;
};

// What a run proved about the device's flash, for the final word.
struct Proof {
  bool proving = false;        // the writes were read back because the line was out of step
  bool verified = false;       // every application block was read back equal to the image
  bool info_block_read_back = false;  // the info block was read back equal to the image's
  uint32_t stray_replies = 0;  // replies that answered no waiting request, this run
  uint32_t time_outs = 0;      // requests that got no reply in time, this run
};

class UpdateSequence {
 public:
  // Called once, when the write loop reports that it is finished: true runs
  // the read-back check before finishing.
  using CheckWanted = std::function<bool()>;

  // Without a question of its own the sequence finishes without the check,
  // unless a step is handed one. `target` outlives the sequence.
  explicit UpdateSequence(UpdateTarget& target, CheckWanted check_wanted = {})
      : target_(target), check_wanted_(std::move(check_wanted)) {}

  UpdateState state() const { return state_; }
  bool running() const { return state_ != STATE_IDLE; }

  // How often a block write or read-back that failed is sent again before the
  // run fails. The library keeps its cursor on a failed block, so the next
  // DoUpdate/DoCheck sends the same block. 0 (the default, the window's
  // behaviour): the first failure ends the run.
  void SetRetries(int32_t retries) { retries_ = retries < 0 ? 0 : retries; }

  // Starts a run from the first step with the image the library holds.
  void Begin();

  // Performs the current state's step. After an ending the state is idle.
  // In the idle state (or any unknown one) nothing is called.
  StepReport Step() { return Step(check_wanted_); }
  // The same, asking `check_wanted` in place of the sequence's own question:
  // for a caller whose answer lives in whoever runs this step (a window's check box).
  StepReport Step(const CheckWanted& check_wanted);

  // What the run has proved so far; complete once it succeeded.
  const Proof& proof() const { return proof_; }

 private:
  StepReport End(StepReport report, SequenceEnding ending);
  // A failed block: a retry while the block has some left, else the ending.
  StepReport RetryOrEnd(StepReport report, SequenceEnding ending);

  StepReport WriteStep(StepReport report, const CheckWanted& check_wanted);
  StepReport CheckStep(StepReport report);
  StepReport FinishStep(StepReport report);
  // Lets a reply sent twice or late land, then counts what the line did since Begin.
  void SettleAndCount();

  UpdateTarget& target_;
  CheckWanted check_wanted_;
  UpdateState state_ = STATE_IDLE;
  int32_t retries_ = 0;
  int32_t block_attempts_ = 0;  // retries spent on the current block
  bool out_of_step_ = false;    // the writes met a time-out, a retry or a stray
  bool rewrote_ = false;        // the read-back wrote a block again
  uint32_t strays_at_begin_ = 0;
  uint32_t time_outs_at_begin_ = 0;
  uint32_t strays_at_write_ = 0;  // the run's counts when the writes began
  uint32_t time_outs_at_write_ = 0;
  Proof proof_;
};

}  // namespace kelvor
