// The application object of the native Windows update utility.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

class CKelvor_MCU_Update_UtilityApp {
 public:
  // The system's standard Help command.
  static constexpr UINT ID_HELP = 0xE146;

  explicit CKelvor_MCU_Update_UtilityApp(HINSTANCE instance);
  ~CKelvor_MCU_Update_UtilityApp();

  // Registers the common controls and runs the main window modally. Returns
  // false: the process ends as soon as the window has closed, whatever it
  // closed with.
  bool InitInstance();

  // The Help command's default handling. The utility brings no help content,
  // so there is nothing to open; the command is taken so that it goes no further.
  void OnHelp() {}

  HINSTANCE m_hInstance;
  HWND m_pMainWnd = nullptr;
};

// The one application object of the process.
CKelvor_MCU_Update_UtilityApp& TheApp();
