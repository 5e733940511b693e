#pragma once

#include <QObject>
#include <string>

// The engine's activity messages travel from its threads to the window
// through this bridge. It is made on the GUI thread, so a signal emitted on
// another thread is queued and handled on the GUI thread in the order of
// emission. One-off background work goes through BackgroundTask instead.
namespace corvane::app {

class Events : public QObject {
    Q_OBJECT
signals:
    void message(const std::string& text);
};

}  // namespace corvane::app
