// The device keys and the default session's settings. The unlock word (6
// ASCII characters) and the finish seal (32 hexadecimal digits) each default
// to their built-in value; a malformed value is refused rather than sent.
//
// A created session is given its settings. The default session, behind the
// fourteen exports, reads them from the environment, here and nowhere else:
// KELVOR_MCU_PORT, KELVOR_MCU_TRACE and KELVOR_MCU_TRACE_MAX at each connect,
// KELVOR_MCU_UNLOCK_WORD and KELVOR_MCU_FINISH_SEAL when the step that sends
// them runs.
#pragma once

#include <array>
#include <cstdint>

#include "protocol.h"
#include "serial_link.h"

namespace kelvor {

using UnlockWord = std::array<uint8_t, UNLOCK_WORD_LENGTH>;
using FinishSeal = std::array<uint8_t, FINISH_SEAL_LENGTH>;

inline constexpr char UNLOCK_WORD_SETTING[] = "KELVOR_MCU_UNLOCK_WORD";
inline constexpr char FINISH_SEAL_SETTING[] = "KELVOR_MCU_FINISH_SEAL";

// Parse a setting's text; false when malformed. Null or empty text gives the default.
[[nodiscard]] bool ParseUnlockWord(const char* text, UnlockWord& out);
[[nodiscard]] bool ParseFinishSeal(const char* text, FinishSeal& out);

// Where the steps that send a key take it from, at the moment they send it.
class KeySource {
 public:
  virtual ~KeySource() = default;
  // False when the setting is malformed: the step then sends nothing.
  [[nodiscard]] virtual bool Unlock(UnlockWord& out) = 0;
  [[nodiscard]] virtual bool Seal(FinishSeal& out) = 0;
};

// A session's keys, checked when it was created.
class FixedKeys final : public KeySource {
 public:
  FixedKeys() : unlock_(UNLOCK_WORD), seal_(FINISH_SEAL) {}
  FixedKeys(const UnlockWord& unlock, const FinishSeal& seal) : unlock_(unlock), seal_(seal) {}
  bool Unlock(UnlockWord& out) override {
    out = unlock_;
    return true;
  }
  bool Seal(FinishSeal& out) override {
    out = seal_;
    return true;
  }

 private:
  UnlockWord unlock_;
  FinishSeal seal_;
};

// The default session's keys, read from the environment at each use.
KeySource& EnvironmentKeys();
// The default session's link settings, read from the environment.
[[nodiscard]] LinkSettings EnvironmentLinkSettings();

}  // namespace kelvor
