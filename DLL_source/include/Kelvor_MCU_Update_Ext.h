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

/*
 * After MCU_Update_Connect found no device of the family on a named port:
 * the identification text a device of another family answered with (up to
 * 16 characters and a NUL), so that a caller can say which device is there.
 * MCU_EXT_NO_ANSWER when no device answered at all.
 */
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_GetForeignIdText(char* buffer, uint32_t capacity);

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

/*
 * Proof: what lets a caller say that the device holds the image.
 *
 * A reply is taken only by the request it answers; a reply that comes while
 * no request of its command waits (late, sent twice, or the device's own) is
 * a stray: dropped and counted. After a request gets no reply in time, the
 * library waits until the line has been quiet for 200 ms (at most 2 s) before
 * it returns, so that a late reply lands before anything is sent again: the
 * first to land still answers the request (nothing else was asked meanwhile),
 * and the time-out stays counted.
 * A read-back counts only when its reply carries the address asked for and
 * exactly 512 bytes; anything else is MCU_CHECK_READ_FAILED, never compared.
 *
 * A write loop that met a time-out, a retry or a stray cannot tell from its
 * acknowledgements alone which block each answered: read every block back
 * (MCU_Update_Check_Start, MCU_Update_DoCheck), write again any that differs
 * (MCU_Update_RewriteCheckedBlock) and read it once more.
 */

/* Counts since the library was loaded; they only grow, so compare two readings. */
typedef struct MCU_Update_LineCounters {
  uint32_t stray_replies; /* replies no request was waiting for, or second replies to one */
  uint32_t time_outs;     /* requests that got no reply in time */
} MCU_Update_LineCounters;

/* `size` is sizeof(MCU_Update_LineCounters) as the caller knows it (at least that). */
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_GetLineCounters(MCU_Update_LineCounters* counters,
                                                                  uint32_t size);

/*
 * Waits until the line has been quiet for 200 ms (at most 2 s), so that a
 * reply sent twice or late has landed and been counted. Call it before the
 * counters are read to judge a loop that has just ended. MCU_EXT_OK, or
 * MCU_EXT_NOT_CONNECTED.
 */
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_SettleLine(void);

/*
 * Writes again the block that the read-back check stands on (the one the last
 * MCU_Update_DoCheck found different), with the same bytes as the write loop
 * sent; neither loop moves. Results as MCU_Update_DoUpdate: MCU_WRITE_OK,
 * MCU_WRITE_NO_IMAGE, MCU_WRITE_NOTHING_LEFT (the check has finished),
 * MCU_WRITE_FAILED.
 */
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_RewriteCheckedBlock(void);

/*
 * Reads back the 512-byte block that holds the image's 16-byte info block
 * (at 0x0800FE00) and compares those 16 bytes with the image's. Results as
 * MCU_Update_DoCheck: MCU_CHECK_OK, MCU_CHECK_MISMATCH, MCU_CHECK_READ_FAILED
 * (no valid answer: the device may not let its boot area be read),
 * MCU_CHECK_NO_IMAGE (none held, or too short to hold the info block).
 */
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_CheckInfoBlock(void);

/*
 * As MCU_Update_LoadBinFile, from `size` bytes in memory, which the library
 * copies: for a caller that has read and checked the file itself, so that what
 * it checked is what is written. MCU_LOAD_NOTHING_READ for no bytes,
 * MCU_LOAD_NO_MEMORY when no copy can be made (see Kelvor_MCU_Update.h).
 */
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_LoadImage(const uint8_t* bytes, uint32_t size, char* version,
                                                            uint32_t capacity);

/*
 * Why the wire trace (KELVOR_MCU_TRACE) stopped short of the run, as a
 * sentence without a final period, and a NUL: its file could not be opened
 * (a symbolic link is never followed), or writing it failed, as on a full
 * disk (the trace then ends with a line that says so, where it fits). An
 * empty text while the trace is whole or off. Waits (at most 5 s) for the
 * trace's writer first; ask after MCU_Update_Disconnect to cover the whole
 * connection. MCU_EXT_TOO_SMALL when the text does not fit `capacity`.
 */
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_GetTraceProblem(char* buffer, uint32_t capacity);

#ifdef __cplusplus
}
#endif

#endif /* KELVOR_MCU_UPDATE_EXT_H */
