// The wire trace's settings for the default session, read at each connect;
// a created session is given its trace file and bound instead.
#pragma once

#include <cstdint>

namespace kelvor {

// A file path, or "-" for standard error; unset or empty: no trace.
inline constexpr char TRACE_SETTING[] = "KELVOR_MCU_TRACE";
// The trace's size bound in bytes ("64M", "512K" and "1G" work too).
inline constexpr char TRACE_MAX_SETTING[] = "KELVOR_MCU_TRACE_MAX";
inline constexpr uint64_t TRACE_MAX_DEFAULT = 64ull * 1024 * 1024;

}  // namespace kelvor
