/*
 * Looks up strings in the generated table by a linear scan, where the first match wins, and maps
 * only IDI_APP_ICON to the drawn icon.
 */
#include "Kelvor_MCU_Update_Utility_rc.h"

#include "app_icon.h"

namespace kelvor::ui {

QString LoadResourceString(int id) {
  for (const ResourceString& entry : kStringTable) {
    if (entry.id == id) return QString::fromLatin1(entry.text);
  }
  return {};
}

QIcon LoadIconResource(int id) {
  return id == IDI_APP_ICON ? AppIcon() : QIcon();
}

}  // namespace kelvor::ui
