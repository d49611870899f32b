/*
 * Joins the program's name, the compiled-in project version and the version the loaded update
 * library reports into one line.
 */
#include "program_version.h"

#include <cstdint>

#include "Kelvor_MCU_Update.h"
#include "kelvor_version.h"

namespace kelvor {

std::string ProgramVersionText(std::string_view program) {
  int32_t major = 0;
  int32_t minor = 0;
  MCU_Update_Get_DLL_Version(&major, &minor);
  return std::string(program) + " " KELVOR_MCU_UPDATE_VERSION " (update library " +
         std::to_string(major) + "." + std::to_string(minor) + ")";
}

}  // namespace kelvor
