/*
 * Kelvor MCU Update: the update library's public interface.
 *
 * Fourteen plain C functions rewrite a device's microcontroller firmware over
 * one serial link. Their state is library-wide (one link per process, the
 * default session; Kelvor_MCU_Update_Ext.h adds sessions of their own, one
 * per device); every function runs on the caller's thread and returns when
 * it is done. Call them from one thread at a time.
 *
 * The port
 *   The library opens COM6 ("COM6", then "\\.\COM6") at 115200 baud 8N1 with
 *   DTR and RTS held off. On POSIX both names resolve to one device path: the
 *   value of the environment variable KELVOR_MCU_PORT when it is set and not
 *   empty, else /dev/ttyS5 (COM6's conventional name). On Windows,
 *   KELVOR_MCU_PORT may name another COM port the same way. On both it may
 *   name a serial port shared over the network: socket://HOST:PORT (raw TCP)
 *   or rfc2217://HOST:PORT (Telnet, line set through the com port control
 *   option); MCU_CONNECT_PORT_FAILED when it cannot be reached or set up.
 *
 * Settings (environment variables, read when the step that needs them runs)
 *   KELVOR_MCU_UNLOCK_WORD  6 ASCII characters sent by the unlock step.
 *                           Default "KVUNLK".
 *   KELVOR_MCU_FINISH_SEAL  32 hexadecimal digits, the 16 bytes sent by the
 *                           finish step. Default
 *                           4B56F153 45414CF3 00010203 A55AF0F2 (no spaces).
 *   A malformed setting makes its step fail with that step's result and
 *   nothing is sent.
 *
 * Results
 *   Signed 32-bit. 1 is success; 0 or a negative number is a failure. One
 *   number means different things in different functions: each function
 *   lists its own, and names them in an enumeration beside it (MCU_CONNECT_*,
 *   MCU_LOAD_*, MCU_ENTER_*, MCU_START_*, MCU_WRITE_*, MCU_CHECK_*,
 *   MCU_PROGRESS_*, MCU_FINISH_*, MCU_REBOOT_*).
 */
#ifndef KELVOR_MCU_UPDATE_H
#define KELVOR_MCU_UPDATE_H

#include <stdint.h>

#if defined(_WIN32)
#  if defined(KELVOR_MCU_UPDATE_BUILD)
#    define MCU_UPDATE_API __declspec(dllexport)
#  else
#    define MCU_UPDATE_API __declspec(dllimport)
#  endif
#  define MCU_UPDATE_CALL __cdecl
#else
#  define MCU_UPDATE_API __attribute__((visibility("default")))
#  define MCU_UPDATE_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* UTF-16 code unit of the wide loader: wchar_t on Windows, char16_t elsewhere. */
#if defined(_WIN32)
typedef wchar_t MCU_Update_WideChar;
#elif defined(__cplusplus)
typedef char16_t MCU_Update_WideChar;
#else
typedef uint_least16_t MCU_Update_WideChar;
#endif

/* Stores 1 in *major and 0 in *minor. With either pointer null it stores nothing. */
MCU_UPDATE_API void MCU_UPDATE_CALL MCU_Update_Get_DLL_Version(int32_t* major, int32_t* minor);

/*
 * Opens the port, identifies the device (INFO_GET_ID, then INFO_GET_DEVICE_INFO)
 * and starts the receiver thread. A connection that exists is ended first.
 * Every failure leaves the port closed and no receiver thread running.
 */
enum {
  MCU_CONNECT_OK = 1,
  MCU_CONNECT_PORT_FAILED = -1,    /* the port could not be opened or configured */
  MCU_CONNECT_THREAD_FAILED = -5,  /* the receiver thread could not be started */
  MCU_CONNECT_NO_DEVICE = -11      /* no device of the expected family answered
                                      (about 2.4 s on a silent line) */
};
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_Connect(void);

/* Stops the receiver thread, closes the port and frees the held image. Safe in any state. */
MCU_UPDATE_API void MCU_UPDATE_CALL MCU_Update_Disconnect(void);

/*
 * Loads the whole file into the library. Needs no connection.
 * On success, when the file holds more than 65512 bytes, `version` receives
 * min(capacity - 1, 8) bytes of the version text at offset 0xFFE0 and a
 * terminator. With capacity 0 or version null nothing is written there and
 * the load goes on.
 * On every failure but MCU_LOAD_NO_MEMORY a held image stays as it was.
 * The file is locked against writers (shared advisory lock) while it is read.
 */
enum {
  MCU_LOAD_OK = 1,
  MCU_LOAD_CANNOT_OPEN = 0,      /* missing, denied, empty path, a directory */
  MCU_LOAD_NOTHING_READ = -1,    /* an empty file, or a read error at once */
  MCU_LOAD_REWIND_FAILED = -2,   /* the rewind to the start failed */
  MCU_LOAD_NO_MEMORY = -3,       /* no buffer; no image is held afterwards */
  MCU_LOAD_TOO_LARGE = -4        /* 4 GiB - 1 bytes or more; nothing was allocated */
};
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_LoadBinFile(const char* path, char* version,
                                                              uint32_t capacity);
/* As MCU_Update_LoadBinFile, with a UTF-16 path (opened as UTF-8 on POSIX) and
 * a UTF-16 version buffer; each version byte b becomes the unit b. */
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_LoadBinFile_W(const MCU_Update_WideChar* path,
                                                                MCU_Update_WideChar* version,
                                                                uint32_t capacity);

/*
 * Switches the device into update mode (waiting 5 s when it ran its
 * application), unlocks and erases its application flash.
 */
enum {
  MCU_ENTER_OK = 1,                 /* in update mode, unlocked and erased */
  MCU_ENTER_MODE_QUERY_FAILED = -1, /* the first mode query failed */
  MCU_ENTER_SWITCH_FAILED = -21,    /* BOOT_ENTER or the second mode query failed */
  MCU_ENTER_ERASE_FAILED = -22,
  MCU_ENTER_UNLOCK_FAILED = -23,    /* also: KELVOR_MCU_UNLOCK_WORD malformed (nothing sent) */
  MCU_ENTER_NOT_UPDATE_MODE = -24   /* the device does not report update mode */
};
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_EnterUpdateModeAndEraseFlash(void);

/* Sets the write loop to the first block at 0x08010000 (MCU_Update_Start), or
 * the read-back check to the first block (MCU_Update_Check_Start). */
enum {
  MCU_START_OK = 1,
  MCU_START_NO_APPLICATION = -1  /* the image has no application part (64 KiB or less) */
};
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_Start(void);

/* Writes the next 512-byte block (a short last block is padded with zeros). */
enum {
  MCU_WRITE_OK = 1,
  MCU_WRITE_NO_IMAGE = -21,
  MCU_WRITE_NOTHING_LEFT = -22,
  MCU_WRITE_FAILED = -23  /* the same block is sent again by the next call */
};
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_DoUpdate(void);

/* Progress of the write loop; *percent is the truncated share written (0..99)
 * or 100. With percent null nothing is stored and the result is the same. */
enum {
  MCU_PROGRESS_FINISHED = 1,
  MCU_PROGRESS_RUNNING = 0
};
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_IsUpdateFinish(int32_t* percent);

/* Sets the read-back check to the first block: MCU_START_OK or MCU_START_NO_APPLICATION. */
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_Check_Start(void);

/* Reads the next block back and compares it with the image. After a failure
 * the next call checks the same block again. */
enum {
  MCU_CHECK_OK = 1,               /* equal */
  MCU_CHECK_NO_IMAGE = -21,
  MCU_CHECK_NOTHING_LEFT = -22,
  MCU_CHECK_MISMATCH = -23,       /* the flash differs */
  MCU_CHECK_IMAGE_RELEASED = -24, /* the image was released during the read */
  MCU_CHECK_READ_FAILED = -25
};
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_DoCheck(void);

/* Progress of the check, as MCU_Update_IsUpdateFinish (MCU_PROGRESS_*). */
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_IsCheckFinish(int32_t* percent);

/* Writes the 16-byte info block (image offset 0xFFE0) to 0x0800FFE0, sends
 * BOOT_FINISH with the finish seal and queries the status. */
enum {
  MCU_FINISH_OK = 1,
  MCU_FINISH_COMMAND_FAILED = -1,    /* also: KELVOR_MCU_FINISH_SEAL malformed (nothing sent) */
  MCU_FINISH_STATUS_FAILED = -2,
  MCU_FINISH_INFO_BLOCK_FAILED = -3  /* also: no image held, or one shorter than
                                        0xFFF0 bytes (nothing sent) */
};
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_Finish(void);

/* Asks the device to restart. */
enum {
  MCU_REBOOT_OK = 1,     /* acknowledged */
  MCU_REBOOT_FAILED = 0
};
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_Reboot(void);

#ifdef __cplusplus
}
#endif

#endif /* KELVOR_MCU_UPDATE_H */
