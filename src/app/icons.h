#pragma once

#include <QColor>
#include <QIcon>

namespace corvane::app {

inline constexpr int ICON_SIZE = 64;

// A 64 x 64 disc of the colour with a white outline.
QIcon circle_icon(const QColor& color);

// The packaged "app-icon.png", or a null icon when the file does not exist.
QIcon load_app_icon();

// The tray image: the application icon with a status badge in its lower
// right corner, or the plain disc when there is no icon that can be drawn.
QIcon status_icon(const QIcon& app_icon, const QColor& color);

}  // namespace corvane::app
