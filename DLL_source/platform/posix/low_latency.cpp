/*
 * Sets and clears the driver's ASYNC_LOW_LATENCY flag by reading the serial settings, changing
 * that one bit and writing them back.
 */
#include "low_latency.h"

#include <linux/serial.h>
#include <sys/ioctl.h>

namespace kelvor::platform {

bool RequestLowLatency(int fd) {
  serial_struct serial{};
  if (::ioctl(fd, TIOCGSERIAL, &serial) != 0) return false;
  if (serial.flags & ASYNC_LOW_LATENCY) return false;  // already set: not ours to clear
  serial.flags |= ASYNC_LOW_LATENCY;
  return ::ioctl(fd, TIOCSSERIAL, &serial) == 0;
}

void RestoreLowLatency(int fd) {
  serial_struct serial{};
  if (::ioctl(fd, TIOCGSERIAL, &serial) != 0) return;
  // A failed write-back is ignored, since there is nothing left to undo.
  serial.flags &= ~ASYNC_LOW_LATENCY;
  (void)::ioctl(fd, TIOCSSERIAL, &serial);
}

}  // namespace kelvor::platform
