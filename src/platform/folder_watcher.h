#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace corvane::platform {

// A file or folder that appears from outside the watched folders (moved in)
// is reported as Created at its new place. When a folder appears or is moved
// within the watched folders, what it already holds is reported as well:
// Created for each entry of a new folder, Moved (old place to new) for each
// entry of a moved one, so every file can be found under its new path.
struct WatchEvent {
    enum class Kind { Created, Modified, Moved, Deleted };
    Kind kind = Kind::Modified;
    bool is_directory = false;
    std::string path;              // the path concerned (the source of a move)
    std::string destination_path;  // the destination of a move, else empty
};

// A watched folder that stopped being watchable (deleted, unmounted, a
// network share gone) and, later, watched again. Events in between are lost,
// so after Recovered the owner looks at everything in the folder once more.
// Unwatchable: a folder inside a watched one that cannot be watched itself
// (a path too long, no access, the system's limit), so changes in it go
// unseen; said whenever a walk meets it (Linux only).
struct WatchStatus {
    enum class Kind { Failed, Recovered, Unwatchable };
    Kind kind = Kind::Failed;
    std::string folder;   // the folder as scheduled
    std::string message;  // Failed: the system's description, without a full stop
};

// Settings that tests change; the defaults are what the program uses.
struct FolderWatcherOptions {
    // Refuse to watch more than this many folders, as the system does at its
    // own limit (0: only the system's limit applies). Used on Linux only.
    std::size_t watch_limit = 0;
    // A folder that can no longer be watched is tried again after this delay,
    // doubled after every failed try up to the maximum.
    std::chrono::milliseconds retry_delay{1000};
    std::chrono::milliseconds max_retry_delay{60000};
};

// Watches folders recursively and calls a handler on a thread of its own.
// When the system drops events (a queue overflow) the watcher walks its
// folders again and reports every file it finds as modified, so no change is
// lost. A scheduled folder that can no longer be watched is tried again with
// back-off, and its failure and recovery go to the status handler, once each.
// The destructor stops the watcher and waits for its thread.
class FolderWatcher {
public:
    using Handler = std::function<void(const WatchEvent&)>;
    using StatusHandler = std::function<void(const WatchStatus&)>;

    virtual ~FolderWatcher() = default;

    // Called on the watcher's thread, like the event handler. Set before start().
    void set_status_handler(StatusHandler handler) { status_handler_ = std::move(handler); }

    // Called on the watcher's thread after the events of one batch (what one
    // read from the system brought, or one walk) have all been handled, so
    // the owner can store them together. Set before start().
    void set_batch_end_handler(std::function<void()> handler) {
        batch_end_handler_ = std::move(handler);
    }

    // Adds a folder, watched with all its subfolders. Call before start().
    virtual void schedule(const std::string& folder) = 0;

    // Starts the watching thread. Throws SystemError with a readable message
    // (for example when the system's watch limit is reached); then nothing runs.
    virtual void start(Handler handler) = 0;

    // Asks the thread to end; returns at once.
    virtual void stop() = 0;

    // Waits for the thread to end; true when it has ended within the time-out.
    virtual bool join(std::chrono::milliseconds timeout) = 0;

    virtual bool alive() const = 0;

    // Asks the thread to handle its next wake-up as though the system had
    // dropped events, which starts the walk described above (for tests).
    virtual void simulate_overflow();

    // Asks the thread to take the next completed read of a root as failed
    // with this system error code, which starts the retries described above
    // (for tests; Windows only, where a failed read is otherwise hard to make).
    virtual void simulate_read_failure(unsigned long system_error);

    static std::unique_ptr<FolderWatcher> create();
    static std::unique_ptr<FolderWatcher> create(const FolderWatcherOptions& options);

protected:
    // A failing status handler loses that report only.
    void report_status(const WatchStatus& status) const;
    // Says that a batch of events has ended; a failing handler changes nothing.
    void end_batch() const;

private:
    StatusHandler status_handler_;
    std::function<void()> batch_end_handler_;
};

}  // namespace corvane::platform
