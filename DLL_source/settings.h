// The two device keys. Each defaults to its built-in value and may be replaced
// through the environment: KELVOR_MCU_UNLOCK_WORD (6 ASCII characters) and
// KELVOR_MCU_FINISH_SEAL (32 hexadecimal digits). A malformed value is refused
// rather than sent.
#pragma once

#include <array>
#include <cstdint>

#include "protocol.h"

namespace kelvor {

using UnlockWord = std::array<uint8_t, UNLOCK_WORD_LENGTH>;
using FinishSeal = std::array<uint8_t, FINISH_SEAL_LENGTH>;

inline constexpr char UNLOCK_WORD_SETTING[] = "KELVOR_MCU_UNLOCK_WORD";
inline constexpr char FINISH_SEAL_SETTING[] = "KELVOR_MCU_FINISH_SEAL";

// Parse a setting's text; false when malformed. Null text gives the default.
[[nodiscard]] bool ParseUnlockWord(const char* text, UnlockWord& out);
[[nodiscard]] bool ParseFinishSeal(const char* text, FinishSeal& out);

// The current values from the environment; false when the setting is malformed.
[[nodiscard]] bool LoadUnlockWord(UnlockWord& out);
[[nodiscard]] bool LoadFinishSeal(FinishSeal& out);

}  // namespace kelvor
