// The exit codes as kelvor-mcu-update --help lists them, and as the README's
// table documents them: scripts read one or the other, so they must agree.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>
#include <vector>

#include "cli_harness.h"

namespace kelvor::test {
namespace {

using namespace std::chrono_literals;
using ExitCodes = std::vector<std::pair<std::string, std::string>>;

// "  3    image file: ..." rows after "Exit codes:", continuation lines joined.
ExitCodes HelpExitCodes(const std::string& help) {
  ExitCodes codes;
  // If "Exit codes:\n" is absent, find returns npos, the min clamps it to the string's size, and
  // parsing starts on an empty string, yielding no codes.
  std::istringstream lines(help.substr(std::min(help.find("Exit codes:\n"), help.size())));
  std::string line;
  // Drops the heading line itself. The rows follow, each indented by two spaces, and the first
  // line without that indent ends the table.
  std::getline(lines, line);
  while (std::getline(lines, line) && line.starts_with("  ")) {
    const size_t text = line.find_first_not_of(' ');
    // A line of only spaces also ends the table.
    if (text == std::string::npos) break;
    // A row's code starts right after the two-space indent; a deeper indent marks a continuation,
    // joined to the previous meaning with one space. With no previous row, such a line is read as
    // a row of its own.
    if (text > 2 && !codes.empty()) {  // a wrapped meaning goes on
      codes.back().second += " " + line.substr(text);
      continue;
    }
    const size_t gap = line.find(' ', text);
    if (gap == std::string::npos) break;
    // For "  3    image file: ..." text is 2 and gap is 3, so the code is "3", and the meaning
    // starts at the first non-space after the gap.
    codes.emplace_back(line.substr(text, gap - text), line.substr(line.find_first_not_of(' ', gap)));
  }
  return codes;
}

// The rows of the README table headed "| Exit code | Meaning |".
ExitCodes ReadmeExitCodes(const std::string& readme) {
  ExitCodes codes;
  // The same clamp as for help applies: with no table heading there are no rows.
  std::istringstream lines(readme.substr(std::min(readme.find("| Exit code | Meaning |"), readme.size())));
  std::string line;
  std::getline(lines, line);  // header
  std::getline(lines, line);  // rule
  // Rows must start with "| " and end with " |"; the first line that does not ends the table.
  while (std::getline(lines, line) && line.starts_with("| ")) {
    const size_t bar = line.find(" | ", 2);
    if (bar == std::string::npos || !line.ends_with(" |")) break;
    // For "| 3 | image file |" (18 chars), bar is 3, so the code is substr(2, 1) = "3" and the
    // meaning is substr(6, 10) = "image file", without the closing " |".
    codes.emplace_back(line.substr(2, bar - 2), line.substr(bar + 3, line.size() - 2 - (bar + 3)));
  }
  return codes;
}

TEST(Cli, ReadmeListsTheExitCodesOfHelp) {
  Watchdog watchdog(60s);
  TempDir dir;
  const CliRun help = RunCli(dir, {"--help"}, {}, 30s);
  ASSERT_EQ(help.code, 0) << help.err;
  const ExitCodes listed = HelpExitCodes(help.out);
  // At least two rows must parse, and the first must be 0 meaning success, so an empty parse of
  // both texts cannot pass the comparison below.
  ASSERT_GE(listed.size(), 2u) << help.out;
  EXPECT_EQ(listed.front(), (std::pair<std::string, std::string>{"0", "success"}));

  // KELVOR_README holds the README's path; the whole file is read into one string.
  std::ifstream file(KELVOR_README);
  ASSERT_TRUE(file) << KELVOR_README;
  const std::string readme((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Compares order, codes and texts at once, so a reordered or reworded row fails.
  EXPECT_EQ(ReadmeExitCodes(readme), listed) << "README.md's exit-code table differs from --help:\n"
                                             << help.out;

  // Once, in the main help: not under every command.
  for (const char* command : {"flash", "info", "inspect"}) {
    // Each subcommand's own help must leave the table out.
    const CliRun command_help = RunCli(dir, {command, "--help"}, {}, 30s);
    ASSERT_EQ(command_help.code, 0) << command_help.err;
    EXPECT_FALSE(Contains(command_help.out, "Exit codes:")) << command_help.out;
  }
}

// One command line with the exit code it must give and a text that each output stream must
// contain.
struct UsageCase {
  const char* name;
  std::vector<std::string> args;
  int code;
  std::string out_has;  // in stdout
  std::string err_has;  // in stderr
};

class Usage : public ::testing::TestWithParam<UsageCase> {};

// The command line's conventions, and errors that say plainly what is wrong.
TEST_P(Usage, FollowsTheConventions) {
  const UsageCase& c = GetParam();
  Watchdog watchdog(60s, c.name);
  TempDir dir;
  const CliRun run = RunCli(dir, c.args, {}, 30s);
  EXPECT_EQ(run.code, c.code) << run.out << run.err;
  EXPECT_TRUE(Contains(run.out, c.out_has)) << c.out_has << " in\n" << run.out;
  EXPECT_TRUE(Contains(run.err, c.err_has)) << c.err_has << " in\n" << run.err;
  // Code 2 marks a usage error, and those messages must carry the program's prefix.
  if (c.code == 2) {
    EXPECT_TRUE(run.err.starts_with("kelvor-mcu-update: error: ")) << run.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cli, Usage,
    ::testing::Values(
        UsageCase{"JobsAtLeastOne", {"flash", "x.BIN", "--jobs", "0"}, 2, "", "--jobs must be at least 1"},
        UsageCase{"RetriesRange", {"flash", "x.BIN", "--retries", "101"}, 2, "", "--retries must be from 0 to 100"},
        UsageCase{"ExtraWordsInOrder", {"flash", "x.BIN", "one", "two", "three"}, 2, "",
                  "unexpected arguments: one two three"},
        UsageCase{"UnknownCommand", {"flsh"}, 2, "", "unknown command \"flsh\""},
        UsageCase{"UnknownCommandAfterPort", {"--port", "/dev/null", "flsh"}, 2, "", "unknown command \"flsh\""},
        UsageCase{"NoCommand", {}, 2, "", "a command is needed"},
        UsageCase{"HelpCommand", {"help", "info"}, 0, "--trace", ""},
        UsageCase{"HelpUnknown", {"help", "flsh"}, 2, "", "help: unknown command"},
        UsageCase{"FlashVersion", {"flash", "--version"}, 0, "kelvor-mcu-update ", ""},
        // -p and --port before the command reach the port (which is not there).
        UsageCase{"InfoShortPort", {"info", "-p", "/nonexistent/ttyX"}, 4, "", "/nonexistent/ttyX does not exist"},
        UsageCase{"PortBeforeInfo", {"--port", "/nonexistent/ttyX", "info"}, 4, "", "/nonexistent/ttyX does not exist"},
        UsageCase{"PortBeforeFlash", {"--port", "/nonexistent/ttyX", "flash", "x.BIN", "--json"}, 3,
                  "\"port\":\"/nonexistent/ttyX\"", "x.BIN"},
        UsageCase{"PortBeforeInspect", {"--port", "/nonexistent/ttyX", "inspect", "x.BIN"}, 2, "",
                  "--port goes with flash, info, read, verify and erase only"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvor::test
