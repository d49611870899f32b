// doctor: why a port does not answer. The checks run in order, from "the port
// exists" to "a device answers"; each says what it found and, when something
// is wrong, the fix. A check that an earlier failure makes meaningless is
// skipped, saying why.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "doctor_platform.h"

namespace kelvor::cli {

// What a quiet listen on the line showed.
enum class LineKind {
  Quiet,         // nothing arrived
  Frames,        // bytes with a frame start before a frame end
  NoFrames,      // bytes, but no frame in them
};
[[nodiscard]] LineKind ClassifyLine(const std::vector<uint8_t>& bytes);

[[nodiscard]] const char* StatusName(CheckStatus status);

}  // namespace kelvor::cli
