#pragma once

#include <QSize>
#include <optional>

namespace corvane::app {

inline constexpr QSize MINIMUM_WINDOW_SIZE{960, 700};
inline constexpr QSize NO_SCREEN_WINDOW_SIZE{1180, 780};

// The window's first size for a screen's available work area, or for no
// screen at all, frame not counted. The minimum size is applied by the window,
// not here.
QSize initial_window_size(std::optional<QSize> available);

struct WindowSizes {
    QSize minimum;
    QSize size;
};

// The minimum and first size of the window's client area for a work area
// whose window frame (title bar and borders) takes `frame` of it: the frame
// stays within the work area, and the minimum yields to a work area smaller
// than itself (a small screen or a large scale factor).
WindowSizes window_sizes(std::optional<QSize> available, QSize frame = {});

}  // namespace corvane::app
