// The application object of the update utility.
#pragma once

#include <QApplication>

class CKelvor_MCU_Update_UtilityApp : public QApplication {
  Q_OBJECT

 public:
  CKelvor_MCU_Update_UtilityApp(int& argc, char** argv);
  ~CKelvor_MCU_Update_UtilityApp() override;

  // Runs the main window modally. Returns false: the process ends as soon as
  // the window has closed, whatever it closed with.
  bool InitInstance();

  QWidget* m_pMainWnd = nullptr;
};
