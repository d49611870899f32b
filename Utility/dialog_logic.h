// What the main window decides, apart from how a toolkit draws it: the enable
// rules of the two buttons, the texts and messages, which library call a timer
// tick makes, and what an ending does. A view (the Qt window, the native
// Windows dialog) implements CMainDialogView and forwards its events here.
// Toolkit-free: no toolkit header may be included.
#pragma once

#include <cstdint>
#include <string>

#include "update_sequence.h"

// What `--help` prints instead of opening the window, on every platform.
inline constexpr char kUtilityUsage[] =
    "Usage: Kelvor_MCU_Update_Utility [--help | --version]\n"
    "Opens the window that rewrites a KV520 device's microcontroller firmware over a serial line.\n"
    "The port is the KELVOR_MCU_PORT variable, else COM6 (/dev/ttyS5).\n"
    "For scripts and several devices, use kelvor-mcu-update.\n";

// The controls a view offers, addressed by their resource identifiers
// (resource.h). Texts are 8-bit, in the system's code page.
class CMainDialogView {
 public:
  virtual ~CMainDialogView() = default;

  virtual void SetControlText(int id, const std::string& text) = 0;
  virtual void EnableControl(int id, bool enabled) = 0;
  virtual bool IsChecked(int id) = 0;
  virtual void SetChecked(int id, bool checked) = 0;
  // Moves a bar and its percent text together, and paints both before
  // returning: the step that follows may block the thread for seconds.
  virtual void ShowProgress(int bar_id, int percent_id, int value, const std::string& percent_text) = 0;
  // A modal message owned by the window, OK only; returns once it is closed.
  virtual void ShowMessage(const std::string& text) = 0;
  // A modal Yes/No question owned by the window, No the default; true for Yes.
  virtual bool AskYesNo(const std::string& text) = 0;
  // Arms (0 ms) or kills the window's one timer, UPDATE_TIMER_ID.
  virtual void SetUpdateTimer() = 0;
  virtual void KillUpdateTimer() = 0;
  // Ends the modal window with the cancel result once the current handler returns.
  virtual void Cancel() = 0;
};

class CMainDialogLogic {
 public:
  static constexpr uintptr_t UPDATE_TIMER_ID = 1;

  static constexpr const char* kConnectFailed = "Connect to device failed!!!";
  static constexpr const char* kLoadFailed = "Load bin file is failed.";
  static constexpr const char* kWrongFamily = "Warning!!! This is not a correct file!!!";
  static constexpr const char* kCloseWhileUpdating =
      "An update is in progress. Closing now leaves the device without a complete firmware. Close anyway?";

  explicit CMainDialogLogic(CMainDialogView& view) : view_(view) {}
  CMainDialogLogic(const CMainDialogLogic&) = delete;
  CMainDialogLogic& operator=(const CMainDialogLogic&) = delete;

  // The window's initialisation once the view's own part (system menu, icon,
  // bar ranges) is done: resets the controls, shows the library's version
  // and connects to the device.
  void OnInitDialog();
  // The file the operator confirmed in the file dialog, as a full path.
  // A dialog that was not confirmed is no event at all.
  void OnFileChosen(const std::string& path);
  void OnUpdateClicked();
  // One tick of a window timer; other identifiers than UPDATE_TIMER_ID are ignored.
  void OnUpdateTimer(uintptr_t id);
  // The window is being destroyed: stop, disconnect, reset the controls.
  void OnDestroy();

  // From the click on Update until the operator has closed its ending's message.
  bool UpdateRunning() const { return running_; }
  // Enter and Escape (the dialog's accept and cancel keys) end the window only
  // while no update runs: a stray key must not leave the device half-written.
  bool DialogKeysClose() const { return !running_; }
  // The close box, Alt+F4 or the system menu's Close: true lets the window
  // close. During an update the operator is asked first; no step runs while
  // the question is open, and after No the sequence goes on.
  bool OnCloseRequest();

  static std::string LibraryVersionText(int32_t major, int32_t minor);
  static std::string PercentText(int value);
  // The version text begins with the device family code, byte by byte.
  static bool MatchesFamily(const char* version);

 private:
  void EnableButtons(bool browse, bool update);
  void ShowProgress(int bar_id, int percent_id, int value);
  void ArmTimer();
  void StopTimer();

  CMainDialogView& view_;
  bool running_ = false;
  bool timer_armed_ = false;
};

// The update state is the process's, not a window's: one sequence for all.
kelvor::UpdateSequence& ProcessUpdateSequence();
