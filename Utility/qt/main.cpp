#include <cstdio>
#include <cstring>

#include "Kelvor_MCU_Update_Utility.h"
#include "dialog_logic.h"
#include "program_version.h"

int main(int argc, char** argv) {
  // The window takes no arguments; --version and --help answer before any
  // display is needed, for installers and support.
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::puts(kelvor::ProgramVersionText("Kelvor_MCU_Update_Utility").c_str());
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUtilityUsage, stdout);
    return 0;
  }
  CKelvor_MCU_Update_UtilityApp theApp(argc, argv);
  theApp.InitInstance();
  return 0;
}
