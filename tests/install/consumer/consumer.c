/* Another program's use of the installed library: it builds from the installed
   files alone and prints the library's version. */
#include <stdio.h>

#include <Kelvor_MCU_Update.h>

int main(void) {
  int32_t major = 0;
  int32_t minor = 0;
  MCU_Update_Get_DLL_Version(&major, &minor);
  printf("Kelvor_MCU_Update %d.%d\n", (int)major, (int)minor);
  return major > 0 ? 0 : 1;
}
