/*
 * Records the events a folder watcher reports and lets a test wait for the ones it expects. The
 * callback from handler() appends to events_ under mutex_ and wakes the waiters, which then test
 * the whole list since the last clear() again. That callback points to the recorder, so the
 * recorder must outlive the watcher's use of it.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/folder_watcher.h"

// What a folder watcher reported, for the watcher tests on every system.
namespace corvane::testing {

using platform::FolderWatcher;
using platform::WatchEvent;

inline bool same(const WatchEvent& a, const WatchEvent& b) {
    return a.kind == b.kind && a.is_directory == b.is_directory && a.path == b.path &&
           a.destination_path == b.destination_path;
}

inline std::string describe(const std::vector<WatchEvent>& events) {
    // Indexed by the numeric value of the event's kind, so the names must stay in the order of
    // that enum.
    static const char* const kinds[] = {"Created", "Modified", "Moved", "Deleted"};
    std::string text;
    for (const auto& e : events) {
        // A folder moved from /a to /b reads "Moved dir /a -> /b".
        text += std::string(kinds[static_cast<int>(e.kind)]) + (e.is_directory ? " dir " : " ") +
                e.path + (e.destination_path.empty() ? "" : " -> " + e.destination_path) + "\n";
    }
    return text;
}

class WatchRecorder {
public:
    FolderWatcher::Handler handler() {
        return [this](const WatchEvent& event) {
            {
                // The lock ends before the notification, so a woken waiter does not run straight
                // into a held mutex.
                std::lock_guard lock(mutex_);
                events_.push_back(event);
            }
            changed_.notify_all();
        };
    }

    // Waits until the predicate holds for the events so far.
    bool wait_until(const std::function<bool(const std::vector<WatchEvent>&)>& done) {
        std::unique_lock lock(mutex_);
        // The predicate runs with mutex_ held and must not call events() or clear(), which lock it
        // again. It is tested before any waiting, so events already recorded count; after 5
        // seconds its last result is returned.
        return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return done(events_); });
    }

    // Waits for every one of the expected events, in any order.
    ::testing::AssertionResult wait_for_all(const std::vector<WatchEvent>& expected) {
        const bool seen = wait_until([&](const std::vector<WatchEvent>& events) {
            // Extra events do not matter, and two equal expected entries are both met by one
            // recorded event.
            for (const auto& want : expected) {
                bool found = false;
                for (const auto& e : events) found = found || same(e, want);
                if (!found) return false;
            }
            return true;
        });
        if (seen) return ::testing::AssertionSuccess();
        // events() can lock here because wait_until has released the mutex; the list may include
        // events that came just after the wait ended.
        return ::testing::AssertionFailure() << "expected:\n"
                                             << describe(expected) << "got:\n"
                                             << describe(events());
    }

    std::vector<WatchEvent> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<WatchEvent> events_;
};

}  // namespace corvane::testing
