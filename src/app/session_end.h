#pragma once

#include <QObject>

class QSocketNotifier;

namespace corvane::app {

// Reports the end of the desktop session: SIGTERM on Linux (through a
// self-pipe, so the signal handler itself only writes one byte) and the
// session manager's commit request on Windows. One instance at a time.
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
};

}  // namespace corvane::app
