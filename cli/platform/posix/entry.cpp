// POSIX: the arguments are already the bytes the file system names.
#include "command_line.h"

int main(int argc, char** argv) { return kelvor::cli::RunCommandLine(argc, argv); }
