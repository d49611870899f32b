// The device keys: the unlock word (6 printable ASCII characters) and the
// finish seal (32 hexadecimal digits), each defaulting to its built-in value.
// Pure parsing, shared by the library and the virtual device; a malformed
// value is refused rather than sent.
#pragma once

#include <array>
#include <cstdint>

#include "key_setting.h"
#include "protocol.h"

namespace kelvor {

using UnlockWord = std::array<uint8_t, UNLOCK_WORD_LENGTH>;
using FinishSeal = std::array<uint8_t, FINISH_SEAL_LENGTH>;

// Parse a setting's text; false when malformed. Null or empty text gives the default.
[[nodiscard]] bool ParseUnlockWord(const char* text, UnlockWord& out);
[[nodiscard]] bool ParseFinishSeal(const char* text, FinishSeal& out);

}  // namespace kelvor
