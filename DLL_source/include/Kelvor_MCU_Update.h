/*
 * Kelvor MCU Update: the update library's public interface.
 *
 * Fourteen plain C functions rewrite a device's microcontroller firmware over
 * one serial link. All state is library-wide (one link per process); every
 * function runs on the caller's thread and returns when it is done. Call them
 * from one thread at a time.
 *
 * The port
 *   The library opens COM6 ("COM6", then "\\.\COM6") at 115200 baud 8N1 with
 *   DTR and RTS held off. On POSIX both names resolve to one device path: the
 *   value of the environment variable KELVOR_MCU_PORT when it is set and not
 *   empty, else /dev/ttyS5 (COM6's conventional name). On Windows,
 *   KELVOR_MCU_PORT may name another COM port the same way.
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
 *   lists its own.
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
 *    1  connected
 *   -1  the port could not be opened or configured
 *   -5  the receiver thread could not be started
 *  -11  no device of the expected family answered (about 2.4 s on a silent line)
 * Every failure leaves the port closed and no receiver thread running.
 */
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_Connect(void);

/* Stops the receiver thread, closes the port and frees the held image. Safe in any state. */
MCU_UPDATE_API void MCU_UPDATE_CALL MCU_Update_Disconnect(void);

/*
 * Loads the whole file into the library. Needs no connection.
 * On success, when the file holds more than 65512 bytes, `version` receives
 * min(capacity - 1, 8) bytes of the version text at offset 0xFFE0 and a
 * terminator. With capacity 0 or version null nothing is written there and
 * the load goes on.
 *    1  loaded
 *    0  the file could not be opened (missing, denied, empty path, a directory)
 *   -1  nothing could be counted (an empty file, or a read error at once)
 *   -2  the rewind to the start failed
 *   -3  the image buffer could not be allocated; no image is held afterwards
 *   -4  the file has 4 GiB - 1 bytes or more; nothing was allocated
 * On 0, -1, -2 and -4 a held image stays as it was.
 * The file is locked against writers (shared advisory lock) while it is read.
 */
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
 *    1  in update mode, unlocked and erased
 *   -1  the first mode query failed
 *  -21  BOOT_ENTER or the second mode query failed
 *  -24  the device does not report update mode
 *  -23  unlocking failed (also: KELVOR_MCU_UNLOCK_WORD malformed)
 *  -22  erasing failed
 */
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_EnterUpdateModeAndEraseFlash(void);

/* Sets the write loop to the first block at 0x08010000.
 *    1  set;  -1  the image has no application part (64 KiB or less) */
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_Start(void);

/* Writes the next 512-byte block (a short last block is padded with zeros).
 *    1  written;  -21  no image held;  -22  nothing left;  -23  the write failed
 *       (the same block is sent again by the next call) */
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_DoUpdate(void);

/* Progress of the write loop; *percent is the truncated share written (0..99)
 * or 100. Returns 1 when finished, 0 when not. With percent null nothing is
 * stored and the result is the same. */
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_IsUpdateFinish(int32_t* percent);

/* Sets the read-back check to the first block. 1 set; -1 no application part. */
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_Check_Start(void);

/* Reads the next block back and compares it with the image.
 *    1  equal;  -21  no image held;  -22  nothing left;  -25  the read failed;
 *  -24  the image was released during the read;  -23  the flash differs
 *  After a failure the next call checks the same block again. */
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_DoCheck(void);

/* Progress of the check, as MCU_Update_IsUpdateFinish. */
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_IsCheckFinish(int32_t* percent);

/* Writes the 16-byte info block (image offset 0xFFE0) to 0x0800FFE0, sends
 * BOOT_FINISH with the finish seal and queries the status.
 *    1  done
 *   -3  no image held, the image is shorter than 0xFFF0 bytes (nothing sent),
 *       or the info block write failed
 *   -1  the finish command failed (also: KELVOR_MCU_FINISH_SEAL malformed)
 *   -2  the status query failed */
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_Finish(void);

/* Asks the device to restart. 1 acknowledged; 0 any failure. */
MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_Reboot(void);

#ifdef __cplusplus
}
#endif

#endif /* KELVOR_MCU_UPDATE_H */
