#include <cstring>

#include "Kelvor_MCU_Update_Utility.h"
#include "dialog_logic.h"

namespace {

// A window program has no console of its own: the usage goes to a redirected
// standard output, else to the console it was started from.
void PrintUsage() {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if ((out == nullptr || out == INVALID_HANDLE_VALUE) && ::AttachConsole(ATTACH_PARENT_PROCESS)) {
    out = ::CreateFileA("CONOUT$", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  }
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  ::WriteFile(out, kUtilityUsage, static_cast<DWORD>(std::strlen(kUtilityUsage)), &written, nullptr);
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR command_line, int) {
  if (command_line && std::strcmp(command_line, "--help") == 0) {
    PrintUsage();
    return 0;
  }
  CKelvor_MCU_Update_UtilityApp theApp(instance);
  theApp.InitInstance();
  return 0;
}
