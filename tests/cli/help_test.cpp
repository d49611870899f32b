// The exit codes as kelvor-mcu-update --help lists them, and as the README's
// table documents them: scripts read one or the other, so they must agree.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include "cli_harness.h"

namespace kelvor::test {
namespace {

using namespace std::chrono_literals;
using ExitCodes = std::vector<std::pair<std::string, std::string>>;

// "  3    image file: ..." rows after "Exit codes:", continuation lines joined.
ExitCodes HelpExitCodes(const std::string& help) {
  ExitCodes codes;
  std::istringstream lines(help.substr(std::min(help.find("Exit codes:\n"), help.size())));
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line) && line.starts_with("  ")) {
    const size_t text = line.find_first_not_of(' ');
    if (text == std::string::npos) break;
    if (text > 2 && !codes.empty()) {  // a wrapped meaning goes on
      codes.back().second += " " + line.substr(text);
      continue;
    }
    const size_t gap = line.find(' ', text);
    if (gap == std::string::npos) break;
    codes.emplace_back(line.substr(text, gap - text), line.substr(line.find_first_not_of(' ', gap)));
  }
  return codes;
}

// The rows of the README table headed "| Exit code | Meaning |".
ExitCodes ReadmeExitCodes(const std::string& readme) {
  ExitCodes codes;
  std::istringstream lines(readme.substr(std::min(readme.find("| Exit code | Meaning |"), readme.size())));
  std::string line;
  std::getline(lines, line);  // header
  std::getline(lines, line);  // rule
  while (std::getline(lines, line) && line.starts_with("| ")) {
    const size_t bar = line.find(" | ", 2);
    if (bar == std::string::npos || !line.ends_with(" |")) break;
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
  ASSERT_GE(listed.size(), 2u) << help.out;
  EXPECT_EQ(listed.front(), (std::pair<std::string, std::string>{"0", "success"}));

  std::ifstream file(KELVOR_README);
  ASSERT_TRUE(file) << KELVOR_README;
  const std::string readme((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(ReadmeExitCodes(readme), listed) << "README.md's exit-code table differs from --help:\n"
                                             << help.out;

  // flash --help ends with the same list.
  const CliRun flash_help = RunCli(dir, {"flash", "--help"}, {}, 30s);
  ASSERT_EQ(flash_help.code, 0) << flash_help.err;
  EXPECT_EQ(HelpExitCodes(flash_help.out), listed) << flash_help.out;
}

}  // namespace
}  // namespace kelvor::test
