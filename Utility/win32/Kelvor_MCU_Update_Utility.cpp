#include "Kelvor_MCU_Update_Utility.h"

#include <commctrl.h>

#include "Kelvor_MCU_Update_UtilityDlg.h"

namespace {
CKelvor_MCU_Update_UtilityApp* g_app = nullptr;
}

CKelvor_MCU_Update_UtilityApp& TheApp() { return *g_app; }

CKelvor_MCU_Update_UtilityApp::CKelvor_MCU_Update_UtilityApp(HINSTANCE instance) : m_hInstance(instance) {
  g_app = this;
}

CKelvor_MCU_Update_UtilityApp::~CKelvor_MCU_Update_UtilityApp() { g_app = nullptr; }

bool CKelvor_MCU_Update_UtilityApp::InitInstance() {
  // The progress bar's window class comes with the common controls.
  INITCOMMONCONTROLSEX controls;
  controls.dwSize = 8;
  controls.dwICC = ICC_WIN95_CLASSES;
  ::InitCommonControlsEx(&controls);

  // No per-user settings are read or written, so there is no registry key to name.
  CKelvor_MCU_Update_UtilityDlg dlg;
  dlg.DoModal();
  m_pMainWnd = nullptr;
  return false;
}
