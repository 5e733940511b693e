#pragma once

#include <QSize>
#include <optional>

namespace corvane::app {

inline constexpr QSize MINIMUM_WINDOW_SIZE{960, 700};
inline constexpr QSize NO_SCREEN_WINDOW_SIZE{1180, 780};

// The window's first size for a screen's available work area, or for no
// screen at all. The minimum size is applied by the window, not here.
QSize initial_window_size(std::optional<QSize> available);

}  // namespace corvane::app
