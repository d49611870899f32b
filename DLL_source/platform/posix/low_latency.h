// USB serial adapters hold received bytes for their latency timer (16 ms on
// common ones) unless the driver is asked for low latency: with one reply per
// block, that timer alone would cap the write loop well below the wire.
#pragma once

namespace kelvor::platform {

// Asks the driver of `fd` for low latency where it knows the request; a
// pseudo-terminal or another driver that refuses is left as it is. True when
// this call set the flag (and the close should clear it again).
[[nodiscard]] bool RequestLowLatency(int fd);
// Clears the flag that RequestLowLatency set.
void RestoreLowLatency(int fd);

}  // namespace kelvor::platform
