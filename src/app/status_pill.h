#pragma once

#include <QLabel>

namespace corvane::app {

// The status label. Qt draws a corner radius larger than half the height as
// a square corner, so the pill's radius follows its height.
class StatusPill : public QLabel {
public:
    StatusPill();

    // Green while running, blue otherwise.
    void set_running(bool running);
    bool running() const { return running_; }
    // Amber over the running or stopped colours while on.
    void set_warning(bool warning);
    bool warning() const { return warning_; }
    int corner_radius() const { return radius_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void apply_style();

    bool running_ = false;
    bool warning_ = false;
    int radius_ = -1;
};

}  // namespace corvane::app
