// The wire trace's settings for the default session, read at each connect;
// a created session is given its trace file and bound instead.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace kelvor {

// A file path, or "-" for standard error; unset or empty: no trace.
inline constexpr char TRACE_SETTING[] = "KELVOR_MCU_TRACE";
// The trace's size bound in bytes ("64M", "512K" and "1G" work too).
inline constexpr char TRACE_MAX_SETTING[] = "KELVOR_MCU_TRACE_MAX";
inline constexpr uint64_t TRACE_MAX_DEFAULT = 64ull * 1024 * 1024;

// The bound from the setting's text: bytes, or with K, M or G (KiB, MiB, GiB
// too); TRACE_MAX_DEFAULT when null, empty or malformed.
[[nodiscard]] inline uint64_t ParseTraceMax(const char* text) {
  if (!text || !*text) return TRACE_MAX_DEFAULT;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (end == text || text[0] == '-') return TRACE_MAX_DEFAULT;
  uint64_t scale = 1;
  if (*end == 'K' || *end == 'k') scale = 1024, ++end;
  else if (*end == 'M' || *end == 'm') scale = 1024 * 1024, ++end;
  else if (*end == 'G' || *end == 'g') scale = 1024ull * 1024 * 1024, ++end;
  if (*end == 'i' && end[1] == 'B') end += 2;
  if (*end != '\0' || value == 0) return TRACE_MAX_DEFAULT;
  return static_cast<uint64_t>(value) * scale;
}

}  // namespace kelvor
