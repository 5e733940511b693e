#pragma once

#include <QObject>
#include <memory>

class QSocketNotifier;
class QWindow;

namespace corvane::app {

// Reports the end of the desktop session: SIGTERM on Linux (through a
// self-pipe, so the signal handler itself only writes one byte) and the
// session manager's commit request on Windows. Windows asks only top-level
// windows, and a quiet start may have made none, so on Windows the watcher
// keeps a hidden native window of its own to be asked through. One instance
// at a time.
class SessionEndWatcher : public QObject {
    Q_OBJECT
public:
    explicit SessionEndWatcher(QObject* parent = nullptr);
    ~SessionEndWatcher() override;

    SessionEndWatcher(const SessionEndWatcher&) = delete;
    SessionEndWatcher& operator=(const SessionEndWatcher&) = delete;

signals:
    void session_ending();

private:
    void _drain();

    QSocketNotifier* notifier_ = nullptr;
    std::unique_ptr<QWindow> session_window_;
};

}  // namespace corvane::app
