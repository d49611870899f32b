#include "paced_line.h"

#include <algorithm>

namespace kelvor::sim {
namespace {

constexpr uint32_t kBitsPerByte = 10;  // 8N1: start bit, 8 data bits, stop bit
// A paced line hands out its bytes in runs of at most this many, so that its
// host wakes about once a millisecond at 115200 baud rather than per byte.
constexpr size_t kLineRun = 12;

}  // namespace

PacedLine::PacedLine(uint32_t baud, std::chrono::milliseconds latency) : latency_(latency) {
  if (baud > 0) {
    byte_time_ = std::chrono::duration_cast<SimClock::duration>(
        std::chrono::duration<double>(double(kBitsPerByte) / double(baud)));
    if (byte_time_ <= SimClock::duration::zero()) byte_time_ = SimClock::duration(1);
  }
}

SimClock::time_point PacedLine::ByteArrives(SimClock::time_point now) {
  if (!paced()) return now;
  rx_free_ = std::max(rx_free_, now) + byte_time_;
  return rx_free_;
}

void PacedLine::Arrive(Request request) { arriving_.push_back(std::move(request)); }

std::optional<Request> PacedLine::NextArrived(SimClock::time_point now) {
  if (arriving_.empty() || arriving_.front().at > now) return std::nullopt;
  Request request = std::move(arriving_.front());
  arriving_.pop_front();
  return request;
}

void PacedLine::Reply(SimClock::time_point now, SimClock::duration delay, std::vector<uint8_t> bytes) {
  pending_.emplace(now + delay + latency_, std::move(bytes));
}

void PacedLine::Inject(SimClock::time_point at, std::vector<uint8_t> bytes) { pending_.emplace(at, std::move(bytes)); }

void PacedLine::StartDue(SimClock::time_point now, const SendHook& started) {
  if (!paced()) return;
  // Replies that have come due start on the transmit line, one after another.
  while (!pending_.empty() && pending_.begin()->first <= now) {
    const auto& bytes = pending_.begin()->second;
    SimClock::time_point done = std::max(pending_.begin()->first, tx_free_);
    started(done, bytes);
    for (size_t i = 0; i < bytes.size(); ++i) {
      done += byte_time_;
      line_.push_back({.done = done, .byte = bytes[i], .last = i + 1 == bytes.size()});
    }
    tx_free_ = done;
    pending_.erase(pending_.begin());
  }
}

std::vector<uint8_t> PacedLine::TakeDue(SimClock::time_point now, const SendHook& started) {
  StartDue(now, started);
  std::vector<uint8_t> out;
  while (!line_.empty() && line_.front().done <= now) {
    out.push_back(line_.front().byte);
    line_.pop_front();
  }
  // Unpaced, a due reply leaves whole.
  while (!pending_.empty() && pending_.begin()->first <= now) {
    auto& bytes = pending_.begin()->second;
    started(now, bytes);
    out.insert(out.end(), bytes.begin(), bytes.end());
    pending_.erase(pending_.begin());
  }
  return out;
}

std::optional<SimClock::time_point> PacedLine::NextDue() const {
  std::optional<SimClock::time_point> next;
  auto consider = [&](SimClock::time_point at) {
    if (!next || at < *next) next = at;
  };
  if (!pending_.empty()) consider(pending_.begin()->first);
  if (!arriving_.empty()) consider(arriving_.front().at);
  // The end of the current run: a reply's last byte, or kLineRun bytes on.
  for (size_t i = 0; i < line_.size(); ++i) {
    if (line_[i].last || i + 1 == kLineRun) {
      consider(line_[i].done);
      break;
    }
  }
  return next;
}

void PacedLine::Clear() {
  pending_.clear();
  arriving_.clear();
  line_.clear();
}

}  // namespace kelvor::sim
