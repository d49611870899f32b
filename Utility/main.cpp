/*
 * Runs the utility's modal main window; the exit status is always 0.
 */
#include "Kelvor_MCU_Update_Utility.h"

int main(int argc, char** argv) {
  CKelvor_MCU_Update_UtilityApp theApp(argc, argv);
  theApp.InitInstance();
  return 0;
}
