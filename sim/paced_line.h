// The device's end of the serial line, with its timing. Unpaced, a request
// counts as received at once and a reply leaves whole when due. Paced (a real
// line, 10 bits a byte at 8N1), a request counts as received when its last byte
// would have arrived, and reply bytes leave one byte time apart, each reply
// after the one before.
//
// Not locked: its owner (VirtualDevice) serialises every call.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "traffic.h"

namespace kelvor::sim {

class PacedLine {
 public:
  // Hears of each reply as it starts to go out, with that time.
  using SendHook = std::function<void(SimClock::time_point start, const std::vector<uint8_t>& bytes)>;

  // `baud` 0: unpaced. `latency` (a USB-serial adapter's latency timer) is
  // added to every reply.
  PacedLine(uint32_t baud, std::chrono::milliseconds latency);

  // Receiving. When a byte handed over at `now` has arrived: on a paced line one
  // byte time after the one before it.
  [[nodiscard]] SimClock::time_point ByteArrives(SimClock::time_point now);
  // A decoded request, to be acted on from its `at` on.
  void Arrive(Request request);
  // Removes and returns the next request that has arrived by `now`.
  [[nodiscard]] std::optional<Request> NextArrived(SimClock::time_point now);

  // Sending. A reply that may go out `delay` after `now`, plus the latency.
  void Reply(SimClock::time_point now, SimClock::duration delay, std::vector<uint8_t> bytes);
  // Raw bytes that go out at `at`, ahead of replies not yet due.
  void Inject(SimClock::time_point at, std::vector<uint8_t> bytes);
  // On a paced line: puts the replies due at `now` on the transmit line.
  void StartDue(SimClock::time_point now, const SendHook& started);
  // Removes and returns the bytes due at `now`, in order: on a paced line, only
  // those whose last bit has gone out.
  [[nodiscard]] std::vector<uint8_t> TakeDue(SimClock::time_point now, const SendHook& started);
  // When something next falls due; see VirtualDevice::NextDue.
  [[nodiscard]] std::optional<SimClock::time_point> NextDue() const;

  // Drops everything in flight either way.
  void Clear();

 private:
  // A paced line's reply bytes, each with the time its last bit has gone out.
  struct LineByte {
    SimClock::time_point done;
    uint8_t byte = 0;
    bool last = false;  // the last byte of its reply
  };

  [[nodiscard]] bool paced() const { return byte_time_ > SimClock::duration::zero(); }

  const std::chrono::milliseconds latency_;
  SimClock::duration byte_time_{};  // zero: unpaced
  SimClock::time_point rx_free_{};  // when the receive line has delivered all it was given
  SimClock::time_point tx_free_{};  // when the transmit line has sent all it was given
  std::deque<Request> arriving_;    // requests whose last byte may still be on its way
  std::multimap<SimClock::time_point, std::vector<uint8_t>> pending_;  // replies by the time they may start
  std::deque<LineByte> line_;
};

}  // namespace kelvor::sim
