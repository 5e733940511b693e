/*
 * Guards calls to the owner's optional handlers, so an exception from one never reaches the
 * watching thread's loop, and supplies defaults for the simulation hooks and creation.
 */
#include "platform/folder_watcher.h"

#include <stdexcept>

namespace corvane::platform {

void FolderWatcher::simulate_overflow() {
    throw std::logic_error("This folder watcher cannot simulate dropped events.");
}

void FolderWatcher::report_status(const WatchStatus& status) const {
    // Without a handler the report is dropped, not kept for later.
    if (!status_handler_) return;
    try {
        status_handler_(status);
    } catch (...) {
        // The watcher goes on; only this report is lost.
    }
}

void FolderWatcher::end_batch() const {
    if (!batch_end_handler_) return;
    try {
        batch_end_handler_();
    } catch (...) {
        // The watcher goes on.
    }
}

// The Linux watcher inherits this throwing version; the Windows one overrides it.
void FolderWatcher::simulate_read_failure(unsigned long) {
    throw std::logic_error("This folder watcher cannot simulate a failed read.");
}

std::unique_ptr<FolderWatcher> FolderWatcher::create() {
    // The platform's own source file defines this overload and so picks the watcher class.
    return create(FolderWatcherOptions{});
}

}  // namespace corvane::platform
