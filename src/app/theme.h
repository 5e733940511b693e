#pragma once

#include <QColor>
#include <QString>

namespace corvane::app {

// Tray badge colours: blue while stopped, green while running or preparing.
inline const QColor STOPPED_BADGE_COLOR{0x13, 0x8f, 0xcd};
inline const QColor RUNNING_BADGE_COLOR{0x17, 0xaa, 0x68};
// Amber while running with uploads that keep failing.
inline const QColor WARNING_BADGE_COLOR{0xe0, 0x8a, 0x00};
// Activity entries that report an error.
inline const QColor ERROR_TEXT_COLOR{0xb3, 0x26, 0x1e};

// The one application-wide style sheet; widgets are styled by object name.
QString build_app_stylesheet();

// The status pill's own rule: green while running, blue otherwise.
QString status_label_stylesheet(bool running);
// The pill's rule while running with failing uploads: amber.
QString warning_status_label_stylesheet();

}  // namespace corvane::app
