// The fourteen exports, documented in Kelvor_MCU_Update.h. Each hands its call
// to the layer that does the work, so the whole C surface reads in one place
// and the layers below stay plain C++ that the tests call directly.
#include "Kelvor_MCU_Update.h"
#include "firmware_image.h"
#include "serial_link.h"
#include "update_api.h"

using namespace kelvor;

namespace {

constexpr int32_t kVersionMajor = 1;
constexpr int32_t kVersionMinor = 0;

}  // namespace

extern "C" {

MCU_UPDATE_API void MCU_UPDATE_CALL MCU_Update_Get_DLL_Version(int32_t* major, int32_t* minor) {
  if (!major || !minor) return;
  *major = kVersionMajor;
  *minor = kVersionMinor;
}

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_Connect(void) { return MCU_LinkConnect(); }

MCU_UPDATE_API void MCU_UPDATE_CALL MCU_Update_Disconnect(void) {
  MCU_LinkDisconnect();
  ReleaseFirmwareImage();
}

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_LoadBinFile(const char* path, char* version,
                                                              uint32_t capacity) {
  return MCU_LoadImage(path, version, capacity);
}

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_LoadBinFile_W(const MCU_Update_WideChar* path,
                                                                MCU_Update_WideChar* version,
                                                                uint32_t capacity) {
  return MCU_LoadImageWide(path, version, capacity);
}

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_EnterUpdateModeAndEraseFlash(void) {
  return MCU_EnterUpdateModeAndErase();
}

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_Start(void) { return MCU_StartWrite(); }

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_DoUpdate(void) { return MCU_WriteNextBlock(); }

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_IsUpdateFinish(int32_t* percent) {
  return MCU_WriteProgress(percent);
}

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_Check_Start(void) { return MCU_StartCheck(); }

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_DoCheck(void) { return MCU_CheckNextBlock(); }

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_IsCheckFinish(int32_t* percent) {
  return MCU_CheckProgress(percent);
}

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_Finish(void) { return MCU_FinishUpdate(); }

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_Reboot(void) { return MCU_RebootDevice(); }

}  // extern "C"
