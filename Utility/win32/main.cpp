#include "Kelvor_MCU_Update_Utility.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  CKelvor_MCU_Update_UtilityApp theApp(instance);
  theApp.InitInstance();
  return 0;
}
