/*
 * Turns byte counts into B, KiB or MiB text and seconds into m:ss, or h:mm:ss from an hour on,
 * both through Format.
 */
#include "text_format.h"

#include <algorithm>
#include <cmath>

namespace kelvor::cli {

std::string HumanBytes(double bytes) {
  if (bytes < 1024) return Format("%.0f B", bytes);
  if (bytes < 1024 * 1024) return Format("%.1f KiB", bytes / 1024);
  return Format("%.2f MiB", bytes / (1024 * 1024));
}

std::string Clock(double seconds) {
  // Negative input clamps to zero before rounding to whole seconds.
  const long total = std::lround(std::max(0.0, seconds));
  if (total >= 3600) return Format("%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
  return Format("%ld:%02ld", total / 60, total % 60);
}

}  // namespace kelvor::cli
