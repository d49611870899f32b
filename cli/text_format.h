// Small texts for people, shared by the stage table, the progress output and
// the other commands: printf-style formatting, sizes and durations.
#pragma once

#include <cstdio>
#include <string>

namespace kelvor::cli {

// printf into a string as long as the text needs.
template <typename... Args>
std::string Format(const char* format, Args... args) {
  const int length = std::snprintf(nullptr, 0, format, args...);
  if (length <= 0) return {};
  std::string text(static_cast<size_t>(length), '\0');
  std::snprintf(text.data(), text.size() + 1, format, args...);
  return text;
}

// "1.5 KiB", "2.0 MiB": sizes for people.
std::string HumanBytes(double bytes);
// "1:05" (minutes:seconds), "1:02:03" past an hour.
std::string Clock(double seconds);

}  // namespace kelvor::cli
