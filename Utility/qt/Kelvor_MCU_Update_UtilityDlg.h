// The main window and the About box.
#pragma once

#include <QDialog>
#include <QIcon>
#include <functional>

#include "dialog_logic.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

class CAboutDlg : public QDialog {
  Q_OBJECT

 public:
  explicit CAboutDlg(QWidget* parent = nullptr);
};

// The Qt view of the main window: it draws what CMainDialogLogic decides and
// forwards the window's events to it.
class CKelvor_MCU_Update_UtilityDlg : public QDialog, private CMainDialogView {
  Q_OBJECT

 public:
  // The window's one timer; Qt's own timer id is mapped to it.
  static constexpr int UPDATE_TIMER_ID = static_cast<int>(CMainDialogLogic::UPDATE_TIMER_ID);

  // Seams for unattended runs. When set, MessageBoxHook receives each message
  // text in place of the modal message box (returning stands for OK),
  // FileDialogHook stands for the file dialog: it returns the chosen path, or
  // an empty string for a dialog that was not confirmed.
  static std::function<void(const QString& text)> MessageBoxHook;
  static std::function<QString()> FileDialogHook;
  // Stands for the Yes/No question of a close during an update: true for Yes.
  static std::function<bool(const QString& text)> QuestionHook;

  // Builds the window from IDD_MAIN and initialises it; the device connection
  // is attempted here, so a failure is reported before the window shows.
  explicit CKelvor_MCU_Update_UtilityDlg(QWidget* parent = nullptr);
  ~CKelvor_MCU_Update_UtilityDlg() override;

  // Handlers.
  void OnBrowseClicked();
  void OnUpdateClicked();
  void OnUpdateTimer(int nIDEvent);
  void OnSysCommand(int nID);

  void done(int result) override;

 protected:
  void DoDataExchange();
  bool OnInitDialog();
  void OnDestroy();

  void timerEvent(QTimerEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  class HandlerScope;

  // CMainDialogView.
  void SetControlText(int id, const std::string& text) override;
  void EnableControl(int id, bool enabled) override;
  bool IsChecked(int id) override;
  void SetChecked(int id, bool checked) override;
  void ShowProgress(int bar_id, int percent_id, int value, const std::string& percent_text) override;
  void ShowMessage(const std::string& text) override;
  bool AskYesNo(const std::string& text) override;
  void SetUpdateTimer() override;
  void KillUpdateTimer() override;
  void Cancel() override;

  QIcon m_hIcon;
  QLineEdit* m_editFilePath = nullptr;
  QPushButton* m_btnBrowse = nullptr;
  QLineEdit* m_editImageVersion = nullptr;
  QLineEdit* m_editLibraryVersion = nullptr;
  QProgressBar* m_progressErase = nullptr;
  QProgressBar* m_progressUpdate = nullptr;
  QProgressBar* m_progressCheck = nullptr;
  QLabel* m_staticErasePercent = nullptr;
  QLabel* m_staticUpdatePercent = nullptr;
  QLabel* m_staticCheckPercent = nullptr;
  QPushButton* m_btnUpdate = nullptr;
  QCheckBox* m_checkAfterUpdate = nullptr;

  CMainDialogLogic m_logic{*this};
  int m_updateTimerQtId = 0;  // 0 while UPDATE_TIMER_ID is not armed
  int m_handlerDepth = 0;
  bool m_destroyPending = false;
  bool m_destroyed = false;
};
