// What the runs over several ports in this process share (fleet.cpp, the
// station): each device's flash on a thread of its own with a session of its
// own, its events handed to the main thread through a mailbox, which alone
// shows them, records them and keeps each device's log.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "fleet.h"
#include "session_settings.h"

namespace kelvor::cli {

[[nodiscard]] inline std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// A long name cut in its middle, where /dev/serial/by-id names differ least:
// the start says where it is, the end which unit.
[[nodiscard]] std::string ShortenMiddle(const std::string& text, size_t width);

// Letters from the device threads to the main thread, in order.
template <typename Letter>
class Mailbox {
 public:
  void Post(Letter letter) {
    {
      const std::lock_guard<std::mutex> guard(mutex_);
      letters_.push_back(std::move(letter));
    }
    ready_.notify_one();
  }

  // What has come, waiting at most `limit` for the first.
  std::deque<Letter> Take(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait_for(lock, limit, [this] { return !letters_.empty(); });
    std::deque<Letter> taken;
    taken.swap(letters_);
    return taken;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Letter> letters_;
};

// Starts the flash of `port` with `image` on a thread of its own (one device
// in the process, as FlashDevice): each JSON event goes to `on_event`, then
// its exit code to `on_end`, both called on that thread. An exception inside
// the run becomes a failed result event. Throws std::system_error when no
// thread can be started. `choices`' trace, if any, becomes the port's own file.
[[nodiscard]] std::thread StartDeviceRun(const FlashOptions& options, SessionChoices choices, const std::string& port,
                                         const CheckedImage& image, std::function<void(nlohmann::ordered_json)> on_event,
                                         std::function<void(int)> on_end, DeviceGate gate = {});

}  // namespace kelvor::cli
