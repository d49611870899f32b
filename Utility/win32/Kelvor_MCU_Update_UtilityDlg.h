// The native Windows view of the main window and the About box: dialogs
// built by the system from the resource script's templates, drawing what
// CMainDialogLogic decides and forwarding the window's messages to it.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

#include "dialog_logic.h"

class CAboutDlg {
 public:
  // Runs the About box modally over `owner`.
  static void DoModal(HWND owner);

 private:
  static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
};

class CKelvor_MCU_Update_UtilityDlg : private CMainDialogView {
 public:
  static constexpr UINT_PTR UPDATE_TIMER_ID = CMainDialogLogic::UPDATE_TIMER_ID;

  CKelvor_MCU_Update_UtilityDlg();
  ~CKelvor_MCU_Update_UtilityDlg() override;
  CKelvor_MCU_Update_UtilityDlg(const CKelvor_MCU_Update_UtilityDlg&) = delete;
  CKelvor_MCU_Update_UtilityDlg& operator=(const CKelvor_MCU_Update_UtilityDlg&) = delete;

  // Creates the window from IDD_MAIN without a parent and runs it until it closes.
  INT_PTR DoModal();

 private:
  static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  INT_PTR OnMessage(UINT message, WPARAM wParam, LPARAM lParam);

  BOOL OnInitDialog();
  void OnSysCommand(UINT nID);
  bool OnPaint();
  void OnDestroy();
  void OnBrowseClicked();
  void OnUpdateClicked();
  void OnUpdateTimer(UINT_PTR nIDEvent);
  void OnDialogKey(int command);
  void OnClose();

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

  HICON m_hIcon = nullptr;
  HWND m_hWnd = nullptr;
  CMainDialogLogic m_logic{*this};
};
