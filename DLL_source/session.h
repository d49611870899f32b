// Session: one device's whole stack (link, exchange, image, updater) and its
// settings, and the whole update run over it. The default session behind the
// fourteen exports is made of each layer's process default and reads its
// link settings from the environment at each connect; any other session owns
// its layers and keeps the settings it was created with.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "Kelvor_MCU_Update_Ext.h"  // the progress report and the proof of a run
#include "command_exchange.h"
#include "firmware_image.h"
#include "serial_link.h"
#include "settings.h"
#include "update_api.h"

namespace kelvor {

struct SessionConfig {
  LinkSettings link;
  UnlockWord unlock = UNLOCK_WORD;
  FinishSeal seal = FINISH_SEAL;
  int32_t retries = 0;
  MCU_Session_ProgressCallback progress = nullptr;
  void* progress_context = nullptr;
};

class Session {
 public:
  explicit Session(const SessionConfig& config);
  // Disconnects first, so that no receiver outlives the layers it feeds.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The process's default session; never destroyed.
  static Session& Default();

  [[nodiscard]] int32_t Connect();  // MCU_CONNECT_*
  void Disconnect();

  SerialLink& link() { return link_; }
  CommandExchange& exchange() { return exchange_; }
  FirmwareImage& image() { return image_; }
  Updater& updater() { return updater_; }

  // The whole run of the held image (see MCU_Session_Update): MCU_SESSION_OK,
  // MCU_SESSION_STOPPED or MCU_SESSION_UPDATE_FAILED.
  [[nodiscard]] int32_t Update(bool verify, MCU_Session_Proof* proof);

 private:
  struct Owned;
  Session(std::unique_ptr<Owned> owned, const SessionConfig& config, std::optional<LinkSettings> settings);
  // The default session, over the layers' process defaults.
  Session(SerialLink& link, CommandExchange& exchange, FirmwareImage& image, Updater& updater);

  std::unique_ptr<Owned> owned_;
  SerialLink& link_;
  CommandExchange& exchange_;
  FirmwareImage& image_;
  Updater& updater_;
  // None for the default session, which reads them at each connect.
  std::optional<LinkSettings> link_settings_;
  int32_t retries_ = 0;
  MCU_Session_ProgressCallback progress_ = nullptr;
  void* progress_context_ = nullptr;
};

}  // namespace kelvor
