// The application icon IDI_APP_ICON, drawn from the design in app_icon.svg.
#pragma once

#include <QIcon>
#include <QImage>
#include <array>

namespace kelvor::ui {

inline constexpr std::array<int, 5> kAppIconSizes = {16, 24, 32, 48, 256};

// One picture, `size` pixels square, 32-bit with alpha.
QImage RenderAppIcon(int size);

// The picture at every size of kAppIconSizes.
QIcon AppIcon();

}  // namespace kelvor::ui
