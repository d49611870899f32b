// The fourteen exports, documented in Kelvor_MCU_Update.h: the process's
// default session. Each hands its call to the layer that does the work.
#include "Kelvor_MCU_Update.h"
#include "session.h"

using namespace kelvor;

namespace {

constexpr int32_t kVersionMajor = 1;
constexpr int32_t kVersionMinor = 0;

// The default session exists from the moment the library is loaded, as the
// process's one state always did: its first use never has to allocate, even
// in a caller that has limited its address space by then.
[[maybe_unused]] const Session& g_default_session_at_load = Session::Default();

}  // namespace

extern "C" {

MCU_UPDATE_API void MCU_UPDATE_CALL MCU_Update_Get_DLL_Version(int32_t* major, int32_t* minor) {
  if (!major || !minor) return;
  *major = kVersionMajor;
  *minor = kVersionMinor;
}

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_Connect(void) { return Session::Default().Connect(); }

MCU_UPDATE_API void MCU_UPDATE_CALL MCU_Update_Disconnect(void) {
  Session& session = Session::Default();
  session.Disconnect();
  ReleaseImage(session.image());
}

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_LoadBinFile(const char* path, char* version,
                                                              uint32_t capacity) {
  return LoadImageFile(Session::Default().image(), path, version, capacity);
}

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_LoadBinFile_W(const MCU_Update_WideChar* path,
                                                                MCU_Update_WideChar* version,
                                                                uint32_t capacity) {
  return LoadImageWide(Session::Default().image(), path, version, capacity);
}

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_EnterUpdateModeAndEraseFlash(void) {
  return Session::Default().updater().EnterUpdateModeAndErase();
}

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_Start(void) { return Session::Default().updater().StartWrite(); }

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_DoUpdate(void) { return Session::Default().updater().WriteNextBlock(); }

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_IsUpdateFinish(int32_t* percent) {
  return Session::Default().updater().WriteProgress(percent);
}

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_Check_Start(void) { return Session::Default().updater().StartCheck(); }

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_DoCheck(void) { return Session::Default().updater().CheckNextBlock(); }

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_IsCheckFinish(int32_t* percent) {
  return Session::Default().updater().CheckProgress(percent);
}

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_Finish(void) { return Session::Default().updater().FinishUpdate(); }

MCU_UPDATE_API int32_t MCU_UPDATE_CALL MCU_Update_Reboot(void) { return Session::Default().updater().RebootDevice(); }

}  // extern "C"
