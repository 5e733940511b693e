/*
 * Works out a window's minimum and first size by scaling the work area, clamping the result and
 * cutting it to what the screen holds.
 */
#include "app/window_size.h"

#include <algorithm>

namespace corvane::app {

QSize initial_window_size(std::optional<QSize> available) {
    if (!available) {
        return NO_SCREEN_WINDOW_SIZE;
    }
    // The casts truncate toward zero on purpose: 1105.92 becomes 1105.
    const int width = std::min(1280, std::max(1100, static_cast<int>(available->width() * 0.72)));
    const int height = std::min(860, std::max(760, static_cast<int>(available->height() * 0.78)));
    // On 1366x768 the scaled 983x599 is raised to 1100x760, which still fits.
    return QSize(std::min(width, available->width()), std::min(height, available->height()));
}

WindowSizes window_sizes(std::optional<QSize> available, QSize frame) {
    if (!available) {
        return {MINIMUM_WINDOW_SIZE, NO_SCREEN_WINDOW_SIZE};
    }
    // A frame larger than the work area still leaves 1x1.
    const QSize room = (*available - frame).expandedTo(QSize(1, 1));
    const QSize minimum = MINIMUM_WINDOW_SIZE.boundedTo(room);
    return {minimum, initial_window_size(available).boundedTo(room).expandedTo(minimum)};
}

}  // namespace corvane::app
