/*
 * Kelvor MCU Update: the update library's extension interface.
 *
 * A few exports beside the fourteen of Kelvor_MCU_Update.h, which they leave
 * as they are: which port a connection uses, what the device says it is, and
 * which ports have a device of the family behind them, and a stop request for
 * a Ctrl-C. Same rules as the main
 * header: plain C, fixed-width types, buffers owned by the caller with their
 * capacity passed in, one thread at a time, nothing printed.
 *
 * Results
 *   Signed 32-bit, named below: MCU_EXT_OK (1) is success, everything else a
 *   failure. On a failure the caller's buffers are left as they were.
 *
 * Port names
 *   Wherever a port is named (KELVOR_MCU_PORT, and the pattern of
 *   MCU_Update_FindDevices) these forms are understood:
 *     a device path or COM name     /dev/ttyUSB0, COM7
 *     socket://HOST:PORT            a serial port shared over raw TCP
 *     rfc2217://HOST:PORT           ... over Telnet with com port control
 *     auto                          the USB serial ports that answer as a
 *                                   device of the family (on-board ports are
 *                                   never probed unless named)
 *     auto:GLOB                     the ports matching GLOB that answer
 *   With auto, MCU_Update_Connect connects to the first answering port in
 *   name order.
 */
#ifndef KELVOR_MCU_UPDATE_EXT_H
#define KELVOR_MCU_UPDATE_EXT_H

#include <stdint.h>

#include "Kelvor_MCU_Update.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  MCU_EXT_OK = 1,
  MCU_EXT_NOT_CONNECTED = -1,    /* no connection (MCU_Update_Connect first) */
  MCU_EXT_WRITE_FAILED = -2,     /* the request could not be written */
  MCU_EXT_NO_ANSWER = -4,        /* the device did not answer within 2 s */
  MCU_EXT_BAD_ANSWER = -5,       /* it answered with the wrong length */
  MCU_EXT_NULL_ARGUMENT = -13,   /* a required pointer was null */
  MCU_EXT_TOO_SMALL = -14,       /* the buffer cannot hold the answer and its NUL */
  MCU_EXT_BAD_PORT_NAME = -15    /* the port name or pattern is malformed */
};

/*
 * The port the connection uses, as it was opened: the device path (the one
 * `auto` found), the COM name, or the socket:// or rfc2217:// name.
 * Needs `capacity` of at least its length plus one.
 */
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_GetPortName(char* buffer, uint32_t capacity);

/*
 * Asks the device for its identification text (INFO_GET_ID): up to 16
 * characters, which begin with the family code, and a NUL. `capacity` of 17
 * always suffices.
 */
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_GetIdText(char* buffer, uint32_t capacity);

/* Asks the device for its mode (INFO_GET_MODE): 0 application, 1 update. */
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_GetMode(int32_t* mode);

/*
 * The device-information record (INFO_GET_DEVICE_INFO). The texts are the
 * device's bytes as sent, each followed by a NUL; text_c begins with the
 * board code. The library gives them no further meaning. byte_e and the four
 * values are 0 when the device's answer is 64 bytes or shorter.
 */
typedef struct MCU_Update_DeviceInfo {
  char text_a[9];
  char text_b[9];
  char text_c[17];
  char text_d[17];
  char text_e[17];
  uint8_t byte_e;
  uint32_t value_1;
  uint32_t value_2;
  uint32_t value_3;
  uint32_t value_4;
} MCU_Update_DeviceInfo;

/* `size` is sizeof(MCU_Update_DeviceInfo) as the caller knows it (at least that). */
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_GetDeviceInfo(MCU_Update_DeviceInfo* info, uint32_t size);

/*
 * Probes the ports that `port_name` stands for ("auto" or "auto:GLOB"; a
 * single port name probes that port) all at once, each with the two
 * identification requests, and lists those that answer as a device of the
 * family: their names in name order, each followed by a NUL, in `names`;
 * their number in *count. Takes as long as one identification, about 2.5 s
 * when some port stays silent. A connection that exists is ended first, as
 * by MCU_Update_Disconnect (a held image stays). With 0 found the result is still
 * MCU_EXT_OK. MCU_EXT_TOO_SMALL when the names do not fit `capacity`; *count
 * is set then too.
 */
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_FindDevices(const char* port_name, char* names,
                                                              uint32_t capacity, uint32_t* count);

/* MCU_Update_EnterUpdateModeAndEraseFlash, stopped on request before it
 * unlocked or erased anything (the device may be in update mode). */
enum { MCU_ENTER_STOPPED = -30 };

/*
 * Asks MCU_Update_EnterUpdateModeAndEraseFlash to stop before it unlocks and
 * erases: one that runs returns MCU_ENTER_STOPPED after its mode switch, a
 * later one before it sends anything. For a Ctrl-C: safe to call from a
 * signal handler or another thread. The request holds for the rest of the
 * process: it is meant for a run that is ending.
 */
MCU_UPDATE_API void MCU_UPDATE_CALL MCU_Update_RequestStop(void);

#ifdef __cplusplus
}
#endif

#endif /* KELVOR_MCU_UPDATE_EXT_H */
