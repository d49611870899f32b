// Where a session's keys and link settings come from. A created session is
// given its settings. The default session, behind the fourteen exports,
// reads them from the environment, here and nowhere else:
// KELVOR_MCU_PORT, KELVOR_MCU_TRACE and KELVOR_MCU_TRACE_MAX at each connect,
// KELVOR_MCU_UNLOCK_WORD and KELVOR_MCU_FINISH_SEAL when the step that sends
// them runs.
#pragma once

#include "keys.h"
#include "serial_link.h"

namespace kelvor {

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
