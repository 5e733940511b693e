#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace corvane::platform {

struct WatchEvent {
    enum class Kind { Created, Modified, Moved, Deleted };
    Kind kind = Kind::Modified;
    bool is_directory = false;
    std::string path;              // the path concerned (the source of a move)
    std::string destination_path;  // the destination of a move, else empty
};

// Watches folders recursively and calls a handler on a thread of its own.
// When the system drops events (a queue overflow) the watcher walks its
// folders again and reports every file it finds as modified, so no change is
// lost. The destructor stops the watcher and waits for its thread.
class FolderWatcher {
public:
    using Handler = std::function<void(const WatchEvent&)>;

    virtual ~FolderWatcher() = default;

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

    static std::unique_ptr<FolderWatcher> create();
};

}  // namespace corvane::platform
