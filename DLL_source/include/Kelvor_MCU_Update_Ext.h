/*
 * Kelvor MCU Update: the update library's extension interface.
 *
 * Exports beside the fourteen of Kelvor_MCU_Update.h, which they leave as
 * they are. The MCU_Update_* ones below work on the same default session as
 * the fourteen: which port a connection uses, what the device says it is,
 * which ports have a device of the family behind them, a stop request for a
 * Ctrl-C, and what a caller needs to prove an update. The MCU_Session_* ones
 * (the second half) give each device a session of its own, with its settings
 * passed in. Same rules as the main header: plain C, fixed-width types,
 * buffers owned by the caller with their capacity passed in, nothing printed.
 *
 * Threads, marked at each function:
 *   [one thread]   the default session's calls: one thread at a time, as the
 *                  fourteen exports
 *   [session]      a session's calls: for one session, one thread at a time
 *                  (any thread); different sessions from different threads
 *   [any thread]   any thread at any time; [signal] also a signal handler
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
/* [one thread] */
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_GetPortName(char* buffer, uint32_t capacity);

/*
 * Asks the device for its identification text (INFO_GET_ID): up to 16
 * characters, which begin with the family code, and a NUL. `capacity` of 17
 * always suffices.
 */
/* [one thread] */
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_GetIdText(char* buffer, uint32_t capacity);

/*
 * After MCU_Update_Connect found no device of the family on a named port:
 * the identification text a device of another family answered with (up to
 * 16 characters and a NUL), so that a caller can say which device is there.
 * MCU_EXT_NO_ANSWER when no device answered at all.
 */
/* [one thread] */
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_GetForeignIdText(char* buffer, uint32_t capacity);

/* Asks the device for its mode (INFO_GET_MODE): 0 application, 1 update. */
/* [one thread] */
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
/* [one thread] */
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
/* [one thread] */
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
/* [any thread, signal] */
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
/* [any thread] */
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_GetLineCounters(MCU_Update_LineCounters* counters,
                                                                  uint32_t size);

/*
 * Waits until the line has been quiet for 200 ms (at most 2 s), so that a
 * reply sent twice or late has landed and been counted. Call it before the
 * counters are read to judge a loop that has just ended. MCU_EXT_OK, or
 * MCU_EXT_NOT_CONNECTED.
 */
/* [one thread] */
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_SettleLine(void);

/*
 * Writes again the block that the read-back check stands on (the one the last
 * MCU_Update_DoCheck found different), with the same bytes as the write loop
 * sent; neither loop moves. Results as MCU_Update_DoUpdate: MCU_WRITE_OK,
 * MCU_WRITE_NO_IMAGE, MCU_WRITE_NOTHING_LEFT (the check has finished),
 * MCU_WRITE_FAILED.
 */
/* [one thread] */
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_RewriteCheckedBlock(void);

/*
 * Reads back the 512-byte block that holds the image's 16-byte info block
 * (at 0x0800FE00) and compares those 16 bytes with the image's. Results as
 * MCU_Update_DoCheck: MCU_CHECK_OK, MCU_CHECK_MISMATCH, MCU_CHECK_READ_FAILED
 * (no valid answer: the device may not let its boot area be read),
 * MCU_CHECK_NO_IMAGE (none held, or too short to hold the info block).
 */
/* [one thread] */
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_CheckInfoBlock(void);

/*
 * As MCU_Update_LoadBinFile, from `size` bytes in memory, which the library
 * copies: for a caller that has read and checked the file itself, so that what
 * it checked is what is written. MCU_LOAD_NOTHING_READ for no bytes,
 * MCU_LOAD_NO_MEMORY when no copy can be made (see Kelvor_MCU_Update.h).
 */
/* [one thread] */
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
/* [one thread] */
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_GetTraceProblem(char* buffer, uint32_t capacity);

/*
 * Sessions: one handle per device.
 *
 * A session is one port, its link and receiver thread, one held image, one
 * pair of write and read-back cursors and one set of settings, all passed in
 * at MCU_Session_Create. Sessions share nothing: two sessions on two ports run
 * side by side, each from its own thread, each at the line's full rate. The
 * fourteen exports of Kelvor_MCU_Update.h are the process's default session,
 * whose settings come from the environment; nothing of a created session is
 * read from the environment.
 *
 * Threads: a session's calls run on the caller's thread and return when done
 * (each is marked; see the top of this header). Each session has a receiver
 * thread of its own while connected, and a trace writer while it traces.
 *
 * Results: the step calls answer exactly as their twins among the exports
 * (MCU_CONNECT_*, MCU_LOAD_*, MCU_ENTER_*, ...); a session-level failure
 * (a null session, malformed settings) is one of MCU_SESSION_* below, which
 * no twin uses. MCU_Session_ResultText names any of them.
 */

typedef struct MCU_Session MCU_Session;

enum {
  MCU_SESSION_OK = 1,
  MCU_SESSION_NULL_ARGUMENT = -101,    /* the session or a required pointer was null */
  MCU_SESSION_BAD_SETTINGS = -102,     /* size field too small, or no port named */
  MCU_SESSION_BAD_PORT_NAME = -103,    /* the port name is malformed */
  MCU_SESSION_BAD_UNLOCK_WORD = -104,  /* not 6 printable ASCII characters */
  MCU_SESSION_BAD_FINISH_SEAL = -105,  /* not 32 hexadecimal digits */
  MCU_SESSION_NO_MEMORY = -106,
  MCU_SESSION_STOPPED = -107,          /* MCU_Session_Update: stopped on request between steps */
  MCU_SESSION_UPDATE_FAILED = -108     /* MCU_Session_Update: see the progress report's ending */
};

/* Called on the thread that runs MCU_Session_Update after each step. */
typedef struct MCU_Session_Progress MCU_Session_Progress;
typedef void(MCU_UPDATE_CALL* MCU_Session_ProgressCallback)(void* context, const MCU_Session_Progress* progress);

/*
 * Settings. Set `size` to sizeof(MCU_Session_Settings); zero what you leave
 * unset (a later version adds fields at the end, and a zero keeps today's
 * behaviour). The library copies what the pointers point to.
 */
typedef struct MCU_Session_Settings {
  uint32_t size;
  const char* port;         /* required: a device path, COMn, auto, auto:GLOB, socket://, rfc2217:// */
  const char* unlock_word;  /* null or empty: the built-in word */
  const char* finish_seal;  /* null or empty: the built-in seal (32 hexadecimal digits) */
  const char* trace;        /* the wire trace's file (UTF-8), "-" for standard error; null or empty: none */
  uint64_t trace_max;       /* its size bound in bytes; 0: 64 MiB */
  int32_t retries;          /* MCU_Session_Update: how often a failed block is sent again */
  MCU_Session_ProgressCallback progress; /* MCU_Session_Update's reports; may be null */
  void* progress_context;   /* handed to `progress` */
} MCU_Session_Settings;

/* Checks and copies the settings; *session receives the handle (not yet connected). */
/* [any thread] */
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Session_Create(const MCU_Session_Settings* settings,
                                                         MCU_Session** session);
/* Disconnects, releases the image and frees the session. Null is ignored. */
/* [session; no other call on it meanwhile] */
MCU_UPDATE_API void MCU_UPDATE_CALL MCU_Session_Destroy(MCU_Session* session);

/* The text of any result of a session call: `result` as returned by a call of `operation`. */
enum {
  MCU_OP_SESSION = 0, /* Create, Update, and the calls that return MCU_EXT_* */
  MCU_OP_CONNECT = 1,
  MCU_OP_LOAD = 2,
  MCU_OP_ENTER = 3,
  MCU_OP_START = 4,
  MCU_OP_WRITE = 5,
  MCU_OP_CHECK = 6,
  MCU_OP_FINISH = 7,
  MCU_OP_REBOOT = 8
};
/* [any thread] */
MCU_UPDATE_API const char* MCU_UPDATE_CALL MCU_Session_ResultText(int32_t operation, int32_t result);

/* As MCU_Update_Connect, on the session's port; a connection that exists is ended first. */
/* [session] */
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Session_Connect(MCU_Session* session);
/* As MCU_Update_Disconnect: closes the port; the image is kept until Destroy or the next load. */
/* [session] */
MCU_UPDATE_API void MCU_UPDATE_CALL MCU_Session_Disconnect(MCU_Session* session);

/* What the connected device says it is: the three identity queries at once. */
typedef struct MCU_Session_Identity {
  uint32_t size;              /* sizeof(MCU_Session_Identity) */
  char port[260];             /* the port as opened (the one auto found) */
  char id_text[17];
  int32_t mode;               /* 0 application, 1 update */
  MCU_Update_DeviceInfo info;
} MCU_Session_Identity;
/* MCU_EXT_* as MCU_Update_GetIdText, MCU_Update_GetMode and MCU_Update_GetDeviceInfo. */
/* [session] */
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Session_Identify(MCU_Session* session, MCU_Session_Identity* identity);
/* MCU_EXT_* as their twins. */
/* [session] */
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Session_GetPortName(MCU_Session* session, char* buffer, uint32_t capacity);
/* [session] */
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Session_GetForeignIdText(MCU_Session* session, char* buffer,
                                                                  uint32_t capacity);
/* [session] */
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Session_GetIdText(MCU_Session* session, char* buffer, uint32_t capacity);
/* [session] */
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Session_GetMode(MCU_Session* session, int32_t* mode);
/* [session] */
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Session_GetDeviceInfo(MCU_Session* session, MCU_Update_DeviceInfo* info,
                                                                uint32_t size);

/* MCU_LOAD_* as MCU_Update_LoadBinFile (a UTF-8 path) and MCU_Update_LoadImage. */
/* [session] */
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Session_LoadFile(MCU_Session* session, const char* path, char* version,
                                                           uint32_t capacity);
/* [session] */
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Session_LoadImage(MCU_Session* session, const uint8_t* bytes,
                                                            uint32_t size, char* version, uint32_t capacity);

/* The steps, each as its twin among the exports. */
/* [session] */
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Session_EnterAndErase(MCU_Session* session);     /* MCU_ENTER_* */
/* [session] */
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Session_StartWrite(MCU_Session* session);        /* MCU_START_* */
/* [session] */
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Session_WriteNext(MCU_Session* session);         /* MCU_WRITE_* */
/* [session] */
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Session_WriteProgress(MCU_Session* session, int32_t* percent);
/* [session] */
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Session_StartCheck(MCU_Session* session);        /* MCU_START_* */
/* [session] */
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Session_CheckNext(MCU_Session* session);         /* MCU_CHECK_* */
/* [session] */
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Session_CheckProgress(MCU_Session* session, int32_t* percent);
/* [session] */
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Session_RewriteCheckedBlock(MCU_Session* session); /* MCU_WRITE_* */
/* [session] */
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Session_CheckInfoBlock(MCU_Session* session);    /* MCU_CHECK_* */
/* [session] */
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Session_Finish(MCU_Session* session);            /* MCU_FINISH_* */
/* [session] */
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Session_Reboot(MCU_Session* session);            /* MCU_REBOOT_* */
/* [session] */
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Session_SettleLine(MCU_Session* session);        /* MCU_EXT_* */

/*
 * Service calls: keeping what a device holds, and checking it, without writing.
 *
 * MCU_Session_EnterUpdateMode switches the device into update mode as
 * MCU_Session_EnterAndErase does (in application mode: BOOT_ENTER, the fixed
 * 5 s pause, the mode asked again), and nothing more: it never unlocks or
 * erases. MCU_ENTER_OK, MCU_ENTER_MODE_QUERY_FAILED, MCU_ENTER_SWITCH_FAILED,
 * MCU_ENTER_NOT_UPDATE_MODE, or MCU_ENTER_STOPPED (a stop request before or
 * during the switch). Leave update mode with MCU_Session_Reboot.
 */
/* [session] */
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Session_EnterUpdateMode(MCU_Session* session);

/*
 * One INFO_READ_FLASH of 512 bytes at `address`. `buffer` needs 512 bytes;
 * *count receives how many the device gave: 512, or 0 when it answered with
 * the address alone (a device of this family does that when it will not give
 * its flash, as in its application mode; `buffer` is then left as it was).
 * Only a reply that names `address` answers; a reply for another address is a
 * stray (counted, dropped), and the wait goes on. MCU_EXT_OK,
 * MCU_EXT_NOT_CONNECTED, MCU_EXT_WRITE_FAILED, MCU_EXT_NO_ANSWER,
 * MCU_EXT_BAD_ANSWER (a count other than 0 or 512: a short read, never data),
 * MCU_EXT_NULL_ARGUMENT.
 */
/* [session] */
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Session_ReadFlash(MCU_Session* session, uint32_t address,
                                                            uint8_t* buffer, uint32_t* count);
/* Counts of this session since it was created. */
/* [any thread] */
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Session_GetLineCounters(MCU_Session* session,
                                                                  MCU_Update_LineCounters* counters, uint32_t size);
/* Why this session's wire trace stopped short; as MCU_Update_GetTraceProblem. */
/* [session] */
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Session_GetTraceProblem(MCU_Session* session, char* buffer,
                                                                  uint32_t capacity);

/*
 * Stops the session's work at its next safe point: an enter-and-erase that
 * runs returns MCU_ENTER_STOPPED before it unlocks (as MCU_Update_RequestStop),
 * and MCU_Session_Update returns MCU_SESSION_STOPPED after the step under way.
 * Holds until MCU_Session_ClearStop. Any thread, or a signal handler.
 */
/* [any thread, signal] */
MCU_UPDATE_API void MCU_UPDATE_CALL MCU_Session_RequestStop(MCU_Session* session);
/* [session] */
MCU_UPDATE_API void MCU_UPDATE_CALL MCU_Session_ClearStop(MCU_Session* session);

/* MCU_Session_Update's stages, as the progress report names them. */
enum {
  MCU_STAGE_ERASE = 1,        /* enter update mode and erase */
  MCU_STAGE_START_WRITE = 2,
  MCU_STAGE_WRITE = 3,
  MCU_STAGE_START_CHECK = 4,
  MCU_STAGE_CHECK = 5,        /* read back: asked for, or to prove writes that went out of step */
  MCU_STAGE_FINISH = 6        /* info block, finish, its read-back and the restart */
};

/* How a run ended, in the report of its last step. */
enum {
  MCU_ENDING_NONE = 0,             /* the run goes on */
  MCU_ENDING_ENTER_FAILED = 1,
  MCU_ENDING_START_WRITE_FAILED = 2,
  MCU_ENDING_WRITE_FAILED = 3,
  MCU_ENDING_START_CHECK_FAILED = 4,
  MCU_ENDING_CHECK_FAILED = 5,
  MCU_ENDING_FINISH_FAILED = 6,
  MCU_ENDING_INFO_BLOCK_DIFFERS = 7,
  MCU_ENDING_INFO_BLOCK_UNPROVEN = 8,
  MCU_ENDING_REBOOT_FAILED = 9,
  MCU_ENDING_SUCCEEDED = 10
};

struct MCU_Session_Progress {
  uint32_t size;         /* sizeof(MCU_Session_Progress) as the library knows it */
  int32_t stage;         /* MCU_STAGE_* of the step that ran */
  int32_t result;        /* its first call's result (MCU_ENTER_*, MCU_WRITE_*, MCU_CHECK_*, ...) */
  int32_t percent;       /* write or read-back progress after the step; -1 where there is none */
  uint32_t done;         /* application bytes the current loop has finished */
  uint32_t total;        /* application bytes of the image */
  int32_t retry;         /* >0: the block failed and is sent again; which retry this is */
  int32_t rewrote;       /* 1: the block read back different and was written again */
  int32_t rewrite;       /* that write's MCU_WRITE_* */
  int32_t proving;       /* 1: the read-back runs because replies went astray during the writes */
  int32_t ending;        /* MCU_ENDING_* */
};

/* What a run proved; complete once it succeeded. */
typedef struct MCU_Session_Proof {
  uint32_t size;                 /* sizeof(MCU_Session_Proof) */
  int32_t proving;               /* the writes were read back because the line was out of step */
  int32_t verified;              /* every application block was read back equal to the image */
  int32_t info_block_read_back;  /* the info block was read back equal to the image's */
  uint32_t stray_replies;        /* this run */
  uint32_t time_outs;            /* this run */
  int32_t retries;               /* blocks sent again, this run */
} MCU_Session_Proof;

/*
 * The whole update of the held image: enter and erase, the writes, the
 * read-back (with `verify`, or to prove writes that met a time-out, a retry or
 * a stray reply, writing a block that differs again within the retries),
 * finish, the info block's read-back and the restart. The progress callback
 * hears of every step. MCU_SESSION_OK, MCU_SESSION_STOPPED, or
 * MCU_SESSION_UPDATE_FAILED (the last report's ending and result say where);
 * `proof` (may be null) receives what the run proved.
 */
/* [session; the progress callback runs on this thread] */
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Session_Update(MCU_Session* session, int32_t verify,
                                                         MCU_Session_Proof* proof);

#ifdef __cplusplus
}
#endif

#endif /* KELVOR_MCU_UPDATE_EXT_H */
