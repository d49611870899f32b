// The settings that name the two device keys for the default session; the
// command line and the virtual device read the same ones.
#pragma once

namespace kelvor {

inline constexpr char UNLOCK_WORD_SETTING[] = "KELVOR_MCU_UNLOCK_WORD";  // 6 printable ASCII characters
inline constexpr char FINISH_SEAL_SETTING[] = "KELVOR_MCU_FINISH_SEAL";  // 32 hexadecimal digits

}  // namespace kelvor
