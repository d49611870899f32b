/*
 * Runs one firmware update over a serial link, either on layers a session builds for itself or on
 * the process's default layers. SessionSteps passes each call of the update sequence to the
 * Updater, and goes to the CommandExchange only to settle the line and read its counters. Update
 * steps the sequence until it stops running and checks for a stop request before each step. It
 * turns each step's report into a progress callback, and the endings into an MCU_SESSION_* result
 * and an optional proof.
 */
#include "session.h"

#include <algorithm>

#include "update_sequence.h"

namespace kelvor {
namespace {

// The update sequence's calls, straight to a session's layers.
class SessionSteps final : public UpdateTarget {
 public:
  // Holds references only; Update builds one on its own stack for each run, so the layers it
  // refers to outlive it.
  SessionSteps(Updater& updater, CommandExchange& exchange) : updater_(updater), exchange_(exchange) {}
  int32_t EnterAndErase() override { return updater_.EnterUpdateModeAndErase(); }
  int32_t StartWrite() override { return updater_.StartWrite(); }
  int32_t WriteNext() override { return updater_.WriteNextBlock(); }
  int32_t WriteProgress(int32_t* percent) override { return updater_.WriteProgress(percent); }
  int32_t StartCheck() override { return updater_.StartCheck(); }
  int32_t CheckNext() override { return updater_.CheckNextBlock(); }
  int32_t CheckProgress(int32_t* percent) override { return updater_.CheckProgress(percent); }
  int32_t RewriteCheckedBlock() override { return updater_.RewriteCheckedBlock(); }
  int32_t CheckInfoBlock() override { return updater_.CheckInfoBlock(); }
  int32_t Finish() override { return updater_.FinishUpdate(); }
  int32_t Reboot() override { return updater_.RebootDevice(); }
  // The settling result is dropped, since the sequence's call returns nothing.
  void SettleLine() override { (void)exchange_.SettleLine(); }
  LineCounts Counts() override {
    const LineCounters counters = exchange_.Counters();
    return {.stray_replies = counters.stray_replies, .time_outs = counters.time_outs};
  }

 private:
  Updater& updater_;
  CommandExchange& exchange_;
};

// Maps the sequence's ending onto the public MCU_ENDING_* numbers; a value outside the listed
// enumerators falls through to MCU_ENDING_NONE.
int32_t EndingNumber(SequenceEnding ending) {
  switch (ending) {
    case SequenceEnding::None: return MCU_ENDING_NONE;
    case SequenceEnding::EnterAndEraseFailed: return MCU_ENDING_ENTER_FAILED;
    case SequenceEnding::StartWriteFailed: return MCU_ENDING_START_WRITE_FAILED;
    case SequenceEnding::WriteFailed: return MCU_ENDING_WRITE_FAILED;
    case SequenceEnding::CheckStartFailed: return MCU_ENDING_START_CHECK_FAILED;
    case SequenceEnding::CheckFailed: return MCU_ENDING_CHECK_FAILED;
    case SequenceEnding::FinishFailed: return MCU_ENDING_FINISH_FAILED;
    case SequenceEnding::InfoBlockDiffers: return MCU_ENDING_INFO_BLOCK_DIFFERS;
    case SequenceEnding::InfoBlockUnproven: return MCU_ENDING_INFO_BLOCK_UNPROVEN;
    case SequenceEnding::RebootFailed: return MCU_ENDING_REBOOT_FAILED;
    case SequenceEnding::Succeeded: return MCU_ENDING_SUCCEEDED;
  }
  return MCU_ENDING_NONE;
}

}  // namespace

// The layers of a session that owns them. Members are built in declaration order, so exchange is
// made after link, and updater after exchange, image and keys, each bound by reference to the
// members above it.
struct Session::Owned {
  explicit Owned(const SessionConfig& config) : keys(config.unlock, config.seal) {}
  SerialLink link;
  CommandExchange exchange{link};
  FirmwareImage image;
  FixedKeys keys;
  Updater updater{exchange, image, keys};
};

// Builds its own layers and keeps config.link, so Connect uses those settings when they are given.
Session::Session(const SessionConfig& config)
    : Session(std::make_unique<Owned>(config), config, config.link) {}

Session::Session(std::unique_ptr<Owned> owned, const SessionConfig& config, std::optional<LinkSettings> settings)
    : owned_(std::move(owned)),
      link_(owned_->link),
      exchange_(owned_->exchange),
      image_(owned_->image),
      updater_(owned_->updater),
      link_settings_(std::move(settings)),
      retries_(config.retries),
      progress_(config.progress),
      progress_context_(config.progress_context) {}

// Borrows layers owned elsewhere: owned_ stays empty, and retries, progress callback and link
// settings keep their member defaults, so Connect falls back to the environment's settings.
Session::Session(SerialLink& link, CommandExchange& exchange, FirmwareImage& image, Updater& updater)
    : link_(link), exchange_(exchange), image_(image), updater_(updater) {}

// The body runs before the members are destroyed, so an owned link is still alive while it is
// disconnected.
Session::~Session() { Disconnect(); }

Session& Session::Default() {
  // Never destroyed, like DefaultLink, and built on the process's default layers.
  static Session* const session = new Session(DefaultLink(), DefaultExchange(), HeldImage(), DefaultUpdater());
  return *session;
}

int32_t Session::Connect() {
  return exchange_.Connect(link_settings_ ? *link_settings_ : EnvironmentLinkSettings());
}

void Session::Disconnect() { link_.Disconnect(); }

int32_t Session::Update(bool verify, MCU_Session_Proof* proof) {
  SessionSteps steps(updater_, exchange_);
  UpdateSequence sequence(steps, [verify] { return verify; });
  sequence.SetRetries(retries_);
  sequence.Begin();
  // Reported progress clamps its done count to this total.
  const uint32_t total = ApplicationLength(image_.size);
  int32_t retries = 0;
  int32_t outcome = MCU_SESSION_UPDATE_FAILED;
  while (sequence.running()) {
    if (updater_.StopRequested()) {
      outcome = MCU_SESSION_STOPPED;
      break;
    }
    const StepReport step = sequence.Step();
    // Counts steps that were retries, not retry attempts: a step that reports retry 3 adds one.
    if (step.retry > 0) ++retries;
    if (progress_) {
      // During the check stages the done count follows checked bytes; otherwise it follows written
      // bytes.
      const bool checking = step.performed == STATE_START_CHECK || step.performed == STATE_CHECK;
      const uint32_t done = checking ? updater_.Check().done : updater_.Write().done;
      const MCU_Session_Progress report{.size = sizeof(MCU_Session_Progress),
                                        .stage = step.performed,
                                        .result = step.result,
                                        .percent = step.percent,
                                        .done = std::min(done, total),
                                        .total = total,
                                        .retry = step.retry,
                                        .rewrote = step.rewrote ? 1 : 0,
                                        .rewrite = step.rewrite,
                                        .proving = sequence.proof().proving ? 1 : 0,
                                        .ending = EndingNumber(step.ending)};
      progress_(progress_context_, &report);
    }
    // A stop request breaks out with STOPPED, and an entry that failed with MCU_ENTER_STOPPED also
    // counts as stopped; any other ending leaves MCU_SESSION_UPDATE_FAILED.
    if (step.ending == SequenceEnding::Succeeded) {
      outcome = MCU_SESSION_OK;
    } else if (step.ending == SequenceEnding::EnterAndEraseFailed && step.result == MCU_ENTER_STOPPED) {
      outcome = MCU_SESSION_STOPPED;
    }
  }
  // Filled even when the update failed or stopped, from what the sequence has proved so far;
  // retries is the step count from above.
  if (proof) {
    const Proof& shown = sequence.proof();
    *proof = {.size = sizeof(MCU_Session_Proof),
              .proving = shown.proving ? 1 : 0,
              .verified = shown.verified ? 1 : 0,
              .info_block_read_back = shown.info_block_read_back ? 1 : 0,
              .stray_replies = shown.stray_replies,
              .time_outs = shown.time_outs,
              .retries = retries};
  }
  return outcome;
}

}  // namespace kelvor
