// The --version line of the front ends, from the project's one version number.
#pragma once

#include <string>
#include <string_view>

namespace kelvor {

// "<program> <project version> (update library <major>.<minor>)", the library
// version as the loaded library reports it.
std::string ProgramVersionText(std::string_view program);

}  // namespace kelvor
