#include "Kelvor_MCU_Update_Utility.h"

#include "Kelvor_MCU_Update_UtilityDlg.h"

CKelvor_MCU_Update_UtilityApp::CKelvor_MCU_Update_UtilityApp(int& argc, char** argv)
    : QApplication(argc, argv) {}

CKelvor_MCU_Update_UtilityApp::~CKelvor_MCU_Update_UtilityApp() = default;

bool CKelvor_MCU_Update_UtilityApp::InitInstance() {
  // The key for per-user settings; the utility stores nothing under it.
  QCoreApplication::setOrganizationName(QStringLiteral("Local AppWizard-Generated Applications"));

  CKelvor_MCU_Update_UtilityDlg dlg;
  m_pMainWnd = &dlg;
  dlg.exec();
  m_pMainWnd = nullptr;
  return false;
}
