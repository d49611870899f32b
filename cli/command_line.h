// The program as a whole, for the platform's entry point (platform/*/entry.cpp).
#pragma once

namespace kelvor::cli {

// Runs the program on its arguments, given as UTF-8; returns the exit code.
int RunCommandLine(int argc, char** argv);

}  // namespace kelvor::cli
