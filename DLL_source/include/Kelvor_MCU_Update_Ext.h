/*
 * Kelvor MCU Update: additions to the fourteen functions of
 * Kelvor_MCU_Update.h, which stay as they are.
 */
#ifndef KELVOR_MCU_UPDATE_EXT_H
#define KELVOR_MCU_UPDATE_EXT_H

#include "Kelvor_MCU_Update.h"

#ifdef __cplusplus
extern "C" {
#endif

/* MCU_Update_EnterUpdateModeAndEraseFlash, stopped on request before it
 * unlocked or erased anything (the device may be in update mode). */
enum { MCU_ENTER_STOPPED = -30 };

/* Asks MCU_Update_EnterUpdateModeAndEraseFlash to stop before it unlocks and
 * erases: one that runs returns MCU_ENTER_STOPPED after its mode switch, a
 * later one before it sends anything. For a Ctrl-C: safe to call from a
 * signal handler or another thread. The request holds for the rest of the
 * process: it is meant for a run that is ending. */
MCU_UPDATE_API void MCU_UPDATE_CALL MCU_Update_RequestStop(void);

#ifdef __cplusplus
}
#endif

#endif
