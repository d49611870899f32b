// The README shows what scripts/demo.sh prints; this runs the demo with the
// programs of this build and holds the two to each other, so that they cannot
// drift apart.
#include <fstream>
#include <regex>
#include <sstream>

#include "cli_harness.h"

namespace kelvor::test {
namespace {

using namespace std::chrono_literals;

// What differs from run to run (temporary folders, the pty, durations and
// rates) made alike; the progress bar's lines left out, as the README does.
std::string Normalised(const std::string& text) {
  static const std::regex kTemp(R"(/tmp/kelvor-demo\.[A-Za-z0-9]+)");
  static const std::regex kPty(R"(/dev/pts/[0-9]+)");
  static const std::regex kSeconds(R"([0-9]+\.[0-9] s\b)");
  std::istringstream lines(std::regex_replace(
      std::regex_replace(std::regex_replace(text, kTemp, "/tmp/kelvor-demo.X"), kPty, "/dev/pts/N"), kSeconds,
      "T s"));
  std::string out, line;
  while (std::getline(lines, line)) {
    if (line.rfind("  Writing ", 0) == 0 || line.rfind("  Verifying ", 0) == 0) continue;
    out += line + "\n";
  }
  return out;
}

// The README's copy: the fenced block that follows "What the demo prints".
std::string ReadmeDemo() {
  std::ifstream file(KELVOR_README);
  const std::string readme((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const size_t intro = readme.find("What the demo prints");
  if (intro == std::string::npos) return {};
  const size_t open = readme.find("```\n", intro);
  const size_t close = readme.find("\n```", open + 4);
  if (open == std::string::npos || close == std::string::npos) return {};
  return readme.substr(open + 4, close - open - 3);
}

TEST(Demo, ReadmeShowsWhatTheDemoPrints) {
  Watchdog watchdog(150s);
  TempDir dir;
  const std::string readme = ReadmeDemo();
  ASSERT_FALSE(readme.empty()) << "no demo output in " << KELVOR_README;
  Process demo({"/bin/bash", KELVOR_DEMO, "--no-build"}, {{"KELVOR_DEMO_BUILD", KELVOR_BUILD_DIR}},
               dir.path() / "demo.out", dir.path() / "demo.err");
  ASSERT_EQ(demo.Wait(120s), std::optional<int>(0)) << demo.Out() << demo.Err();
  // The demo's output begins with an empty line before its first heading.
  std::string printed = Normalised(demo.Out());
  printed.erase(0, printed.find("== "));
  EXPECT_EQ(Normalised(readme), printed);
}

}  // namespace
}  // namespace kelvor::test
