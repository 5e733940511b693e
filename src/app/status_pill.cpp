/*
 * Keeps a label shaped as a pill: resizes and state changes go through apply_style(), which sets a
 * new style sheet only when half the height differs from the stored radius, and a changed flag
 * first sets that radius to -1, which no height gives.
 */
#include "app/status_pill.h"

#include <QResizeEvent>

#include "app/theme.h"

namespace corvane::app {

StatusPill::StatusPill() {
    setObjectName(QStringLiteral("statusLabel"));
    setTextFormat(Qt::PlainText);
    apply_style();
}

void StatusPill::set_running(bool running) {
    if (running != running_) {
        running_ = running;
        radius_ = -1;  // forces the new colours in
    }
    apply_style();
}

void StatusPill::set_warning(bool warning) {
    if (warning != warning_) {
        warning_ = warning;
        radius_ = -1;
    }
    apply_style();
}

void StatusPill::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    apply_style();
}

void StatusPill::apply_style() {
    const int radius = height() / 2;
    if (radius == radius_) {
        return;  // the once-a-second refresh does not re-polish an unchanged pill
    }
    radius_ = radius;
    // The label's own sheet outranks the application's, so this radius replaces the 999px given
    // there.
    setStyleSheet(
        (warning_ ? warning_status_label_stylesheet() : status_label_stylesheet(running_)) +
        QStringLiteral("\nQLabel#statusLabel { border-radius: %1px; }").arg(radius));
}

}  // namespace corvane::app
