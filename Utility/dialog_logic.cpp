/*
 * Toolkit-free main-window logic. Each handler reads and writes controls only through the
 * CMainDialogView it was given, calls the update library and drives the one process-wide
 * UpdateSequence. An update is a chain of timer ticks: OnUpdateClicked arms the first, and each
 * OnUpdateTimer stops the timer, runs one step and rearms only when a step ran and no ending came.
 * running_ lasts from the click until an ending's message has closed, and timer_armed_ tracks the
 * view's timer so that OnCloseRequest can restore it.
 */
#include "dialog_logic.h"

#include <cstdio>
#include <cstring>

#include "Kelvor_MCU_Update.h"
#include "protocol.h"
#include "resource.h"
#include "update_targets.h"

// A function-local static, built on first use and shared by every window and view in the process.
kelvor::UpdateSequence& ProcessUpdateSequence() {
  static kelvor::UpdateSequence sequence(kelvor::DefaultSessionTarget());
  return sequence;
}

// 40 bytes hold the prefix and two ints of any size; 1 and 2 give "DLL ver : 1.2".
std::string CMainDialogLogic::LibraryVersionText(int32_t major, int32_t minor) {
  char text[40];
  std::snprintf(text, sizeof text, "DLL ver : %d.%d", static_cast<int>(major), static_cast<int>(minor));
  return text;
}

// 16 bytes fit any int's digits, the sign, '%' and NUL; 45 gives "45%".
std::string CMainDialogLogic::PercentText(int value) {
  char text[16];
  std::snprintf(text, sizeof text, "%d%%", value);
  return text;
}

bool CMainDialogLogic::MatchesFamily(const char* version) {
  // A shorter text ends in its NUL, which no family code holds.
  return std::strncmp(version, kelvor::FAMILY_CODE, kelvor::FAMILY_CODE_LENGTH) == 0;
}

void CMainDialogLogic::OnInitDialog() {
  view_.SetChecked(IDC_CHECK_AFTER_UPDATE, false);
  EnableButtons(false, false);
  view_.SetControlText(IDC_FILE_PATH, {});
  view_.SetControlText(IDC_IMAGE_VERSION, {});

  int32_t major = 0;
  int32_t minor = 0;
  MCU_Update_Get_DLL_Version(&major, &minor);
  view_.SetControlText(IDC_LIBRARY_VERSION, LibraryVersionText(major, minor));

  // Blocks until the library has tried both identification requests.
  if (MCU_Update_Connect() == 1) {
    EnableButtons(true, false);
  } else {
    view_.ShowMessage(kConnectFailed);
  }
}

void CMainDialogLogic::OnFileChosen(const std::string& path) {
  // Zero-filled, so the text stays NUL-terminated for MatchesFamily and SetControlText as long as
  // the library writes fewer than 11 bytes.
  char version[11] = {};
  if (MCU_Update_LoadBinFile(path.c_str(), version, sizeof version) != 1) {
    view_.ShowMessage(kLoadFailed);
    EnableButtons(true, false);
    return;
  }

  view_.SetControlText(IDC_FILE_PATH, path);
  if (!MatchesFamily(version)) {
    view_.ShowMessage(kWrongFamily);
    // The window closes once this handler returns; the rest below still runs.
    view_.Cancel();
  }
  // The version is shown and both buttons enabled even for a wrong family, before the close takes
  // effect.
  view_.SetControlText(IDC_IMAGE_VERSION, version);
  EnableButtons(true, true);
}

void CMainDialogLogic::OnUpdateClicked() {
  EnableButtons(false, false);
  // Set before the first tick, so from now on Enter, Escape and the close box are held back or
  // asked about.
  running_ = true;
  ProcessUpdateSequence().Begin();
  ShowProgress(IDC_ERASE_BAR, IDC_ERASE_PERCENT, 10);
  ShowProgress(IDC_UPDATE_BAR, IDC_UPDATE_PERCENT, 0);
  ShowProgress(IDC_CHECK_BAR, IDC_CHECK_PERCENT, 0);
  ArmTimer();
}

void CMainDialogLogic::OnUpdateTimer(uintptr_t id) {
  if (id != UPDATE_TIMER_ID) return;
  // No tick may arrive while this step's call or message runs.
  StopTimer();

  // Bars moved before the step mark the stage about to start, since the step blocks: erase goes 30
  // then 60 for entering and erasing, and 80 then 100 for starting the write.
  kelvor::UpdateSequence& sequence = ProcessUpdateSequence();
  switch (sequence.state()) {
    case kelvor::STATE_ENTER_AND_ERASE: ShowProgress(IDC_ERASE_BAR, IDC_ERASE_PERCENT, 30); break;
    case kelvor::STATE_START_WRITE: ShowProgress(IDC_ERASE_BAR, IDC_ERASE_PERCENT, 80); break;
    default: break;
  }

  // The check box is asked only on the tick that ends the write loop.
  const kelvor::StepReport report =
      sequence.Step([this] { return view_.IsChecked(IDC_CHECK_AFTER_UPDATE); });

  // running_ is cleared only after the message has been closed, so the keys cannot close the
  // window while it is up.
  if (report.ending != kelvor::SequenceEnding::None) {
    view_.ShowMessage(kelvor::EndingMessage(report.ending));
    EnableButtons(true, true);
    running_ = false;
    return;
  }

  // report.percent drives the write and check bars.
  switch (report.performed) {
    case kelvor::STATE_ENTER_AND_ERASE: ShowProgress(IDC_ERASE_BAR, IDC_ERASE_PERCENT, 60); break;
    case kelvor::STATE_START_WRITE: ShowProgress(IDC_ERASE_BAR, IDC_ERASE_PERCENT, 100); break;
    case kelvor::STATE_WRITE: ShowProgress(IDC_UPDATE_BAR, IDC_UPDATE_PERCENT, report.percent); break;
    case kelvor::STATE_START_CHECK: break;
    case kelvor::STATE_CHECK: ShowProgress(IDC_CHECK_BAR, IDC_CHECK_PERCENT, report.percent); break;
    default: return;  // nothing ran: the timer stays dead
  }
  ArmTimer();
}

bool CMainDialogLogic::OnCloseRequest() {
  // With no update running, the window may close without a question.
  if (!running_) return true;
  // The question's own message loop would deliver ticks: hold them back.
  const bool was_armed = timer_armed_;
  StopTimer();
  // After Yes the timer stays stopped; OnDestroy then disconnects.
  if (view_.AskYesNo(kCloseWhileUpdating)) return true;
  // Only a timer that was armed before the question is rearmed, so asking does not start a second
  // chain of ticks.
  if (was_armed) ArmTimer();
  return false;
}

// The timer stops before the disconnect, so no tick calls the library afterwards.
void CMainDialogLogic::OnDestroy() {
  StopTimer();
  running_ = false;
  MCU_Update_Disconnect();
  EnableButtons(false, false);
  view_.SetControlText(IDC_FILE_PATH, {});
  view_.SetControlText(IDC_IMAGE_VERSION, {});
}

void CMainDialogLogic::EnableButtons(bool browse, bool update) {
  view_.EnableControl(IDC_BROWSE, browse);
  view_.EnableControl(IDC_UPDATE, update);
}

void CMainDialogLogic::ShowProgress(int bar_id, int percent_id, int value) {
  // Every view gets the same text format from PercentText.
  view_.ShowProgress(bar_id, percent_id, value, PercentText(value));
}

void CMainDialogLogic::ArmTimer() {
  // timer_armed_ follows every arm and stop, which OnCloseRequest reads.
  view_.SetUpdateTimer();
  timer_armed_ = true;
}

void CMainDialogLogic::StopTimer() {
  view_.KillUpdateTimer();
  timer_armed_ = false;
}
