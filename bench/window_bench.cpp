// The window's timer-paced update against the command line: the same unpaced
// update of a 256 KiB application part, driven by the window's 0 ms timer (one
// step per tick, offscreen), by the update sequence in a plain loop, and by the
// kelvor-mcu-update program. A fresh device in update mode for every run.
//
//   QT_QPA_PLATFORM=offscreen kelvor-bench-window [rounds]
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Kelvor_MCU_Update.h"
#include "Kelvor_MCU_Update_Utility.h"
#include "Kelvor_MCU_Update_UtilityDlg.h"
#include "bench_support.h"
#include "update_sequence.h"
#include "update_targets.h"

namespace {

using namespace kelvor::bench;
using Dlg = CKelvor_MCU_Update_UtilityDlg;
using Clock = std::chrono::steady_clock;

const char kSucceeded[] = "Update finished, system will restart after 3 sec.";

// Click to final message; negative on failure.
double WindowRun(const std::string& path) {
  SimChild device({"--mode", "1"});
  device.Use();
  QString message;
  QEventLoop loop;
  Dlg::MessageBoxHook = [&](const QString& text) {
    message = text;
    loop.quit();
  };
  Dlg::FileDialogHook = [&] { return QString::fromStdString(path); };
  Dlg dlg;  // connects
  if (!message.isEmpty()) return -1;
  dlg.OnBrowseClicked();
  if (!message.isEmpty()) return -1;
  // Bounded, should the sequence stall.
  QTimer::singleShot(600000, &loop, &QEventLoop::quit);
  const auto start = Clock::now();
  dlg.OnUpdateClicked();
  loop.exec();
  const double seconds = Seconds(Clock::now() - start);
  Dlg::MessageBoxHook = nullptr;
  Dlg::FileDialogHook = nullptr;
  return message == QLatin1String(kSucceeded) ? seconds : -1;
}

// The update sequence in a loop, as the command line drives it.
double LoopRun(const std::string& path) {
  SimChild device({"--mode", "1"});
  device.Use();
  char version[64] = {};
  if (MCU_Update_Connect() != 1 || MCU_Update_LoadBinFile(path.c_str(), version, sizeof version) != 1) return -1;
  kelvor::UpdateSequence sequence(kelvor::DefaultSessionTarget(), [] { return false; });
  const auto start = Clock::now();
  sequence.Begin();
  kelvor::StepReport report;
  while (sequence.running()) report = sequence.Step();
  const double seconds = Seconds(Clock::now() - start);
  MCU_Update_Disconnect();
  return report.ending == kelvor::SequenceEnding::Succeeded ? seconds : -1;
}

// The command-line program, start to exit (its connect included).
double CliRun(const std::string& path) {
  SimChild device({"--mode", "1"});
  rusage usage{};
  const auto start = Clock::now();
  const int status =
      RunChild({ProgramDir() + "/kelvor-mcu-update", "flash", path, "--port", device.port(), "--quiet"}, usage);
  const double seconds = Seconds(Clock::now() - start);
  return status == 0 ? seconds : -1;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  CKelvor_MCU_Update_UtilityApp app(argc, argv);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const auto image = MakeImage(256 * 1024, Content::Random);
  const std::string path = WriteImage(image, "window.BIN");

  std::vector<double> window, loop, cli;
  for (int round = 0; round < rounds; ++round) {
    for (auto [run, into] : {std::pair{&WindowRun, &window}, std::pair{&LoopRun, &loop}, std::pair{&CliRun, &cli}}) {
      const double seconds = run(path);
      if (seconds < 0) {
        std::fprintf(stderr, "kelvor-bench-window: an update failed\n");
        std::remove(path.c_str());
        return 1;
      }
      into->push_back(seconds);
    }
  }
  std::remove(path.c_str());

  const double w = Median(window), l = Median(loop), c = Median(cli);
  const std::string runs = " (median of " + std::to_string(rounds) + ")";
  Row("Whole unpaced update, 256 KiB random, window (0 ms timer, offscreen), click to message" + runs,
      Fixed(w * 1000, 0) + " ms", "");
  Row("Same, update sequence in a loop (as the command line drives it)" + runs, Fixed(l * 1000, 0) + " ms", "");
  Row("Same, kelvor-mcu-update flash, process start to exit (connect included)" + runs, Fixed(c * 1000, 0) + " ms", "");
  Row("Window / command line", "**" + Fixed(w / c, 3) + "** (window / loop " + Fixed(w / l, 3) + ")", "<= 1.1");
  return 0;
}
