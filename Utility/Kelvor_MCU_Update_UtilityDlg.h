// The main window and the About box.
#pragma once

#include <QDialog>
#include <QIcon>
#include <functional>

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

class CKelvor_MCU_Update_UtilityDlg : public QDialog {
  Q_OBJECT

 public:
  // The window's one timer; Qt's own timer id is mapped to it.
  static constexpr int UPDATE_TIMER_ID = 1;

  // Seams for unattended runs. When set, MessageBoxHook receives each message
  // text in place of the modal message box (returning stands for OK), and
  // FileDialogHook stands for the file dialog: it returns the chosen path, or
  // an empty string for a dialog that was not confirmed.
  static std::function<void(const QString& text)> MessageBoxHook;
  static std::function<QString()> FileDialogHook;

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

 private:
  class HandlerScope;

  void SetTimer(int nIDEvent);
  void KillTimer(int nIDEvent);
  void ShowMessage(const QString& text);
  void EnableButtons(bool browse, bool update);
  static void SetProgress(QProgressBar* bar, QLabel* percent, int value);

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

  int m_updateTimerQtId = 0;  // 0 while UPDATE_TIMER_ID is not armed
  int m_handlerDepth = 0;
  bool m_destroyPending = false;
  bool m_destroyed = false;
};
