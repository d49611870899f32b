/*
 * Shortens long names for display, and starts one device's flash on a thread of its own, turning
 * its outcome into calls to the caller's event and end callbacks.
 */
#include "device_runs.h"

#include <exception>
#include <memory>
#include <string_view>

#include "progress.h"
#include "stages.h"

namespace kelvor::cli {

std::string ShortenMiddle(const std::string& text, size_t width) {
  if (text.size() <= width) return text;
  constexpr std::string_view kCut = "...";
  // Keeps width minus three characters around the cut, with any odd one at the end: "abcdefghij"
  // at width 7 keeps 2 and 2 and gives "ab...ij", while at width 8 it keeps 2 and 3.
  const size_t keep = width - kCut.size();
  const size_t head = keep / 2;
  return text.substr(0, head) + std::string(kCut) + text.substr(text.size() - (keep - head));
}

std::thread StartDeviceRun(const FlashOptions& options, SessionChoices choices, const std::string& port,
                           const CheckedImage& image, std::function<void(nlohmann::ordered_json)> on_event,
                           std::function<void(int)> on_end, DeviceGate gate) {
  if (!choices.trace.empty()) choices.trace = PortTraceFile(choices.trace, port);
  // options and image are captured by reference, so they must outlive the thread. port, choices
  // and the callbacks live inside the lambda.
  return std::thread([&options, &image, port, choices = std::move(choices), on_event = std::move(on_event),
                      on_end = std::move(on_end), gate = std::move(gate)] {
    // on_end runs after the try whether or not FlashDevice threw. A throw leaves code at the
    // internal-error value, after a failed result event has been sent in its place.
    int code = kExitInternal;
    try {
      const std::unique_ptr<Reporter> reporter = MakeJsonReporter(on_event, false, port);
      code = FlashDevice(options, choices, port, image, *reporter, gate);
    } catch (const std::exception& e) {
      on_event({{"event", "result"}, {"ok", false}, {"exit_code", kExitInternal},
                {"message", std::string("internal error: ") + e.what()}});
    }
    on_end(code);
  });
}

}  // namespace kelvor::cli
