#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/background_task.h"
#include "core/sync/database.h"

namespace corvane::app {

// Counts the upload queue for the status refresh on the "queue-counts"
// thread, so that the window never waits for the database: its one lock may
// be held for seconds by a long step of another thread (a history reset, an
// account's removal, a retry over a long queue). The window shows the last
// counts read. GUI thread only.
class QueueCountReader {
public:
    using Counts = SyncDatabase::QueueCounts;

    // `changed` runs on the GUI thread after each read whose counts or
    // failure differ from the last one's.
    QueueCountReader(QObject* context, std::function<void()> changed);

    // Starts a read of `database`. While one runs, one more follows it, so
    // that a change just made is counted soon after.
    void request(std::shared_ptr<SyncDatabase> database);
    // The last counts read: zero before the first read and after a failed one.
    const Counts& counts() const { return counts_; }
    // Why the last read failed; empty after a successful one.
    const std::string& error() const { return error_; }
    bool busy() const { return task_.busy(); }
    // Ends a read in progress and drops its report (exit, reset).
    void cancel();

private:
    void _start();
    void _arrived(const Counts& counts, const std::string& error);

    QObject* context_;
    std::function<void()> changed_;
    std::shared_ptr<SyncDatabase> database_;
    Counts counts_;
    std::string error_;
    bool again_ = false;
    // Last, so that a read ends before the members above go.
    BackgroundTask task_;
};

}  // namespace corvane::app
