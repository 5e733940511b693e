#include "platform/folder_watcher.h"

#include <stdexcept>

namespace corvane::platform {

void FolderWatcher::simulate_overflow() {
    throw std::logic_error("This folder watcher cannot simulate dropped events.");
}

std::unique_ptr<FolderWatcher> FolderWatcher::create() {
    return create(FolderWatcherOptions{});
}

}  // namespace corvane::platform
