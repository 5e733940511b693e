#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "platform/folder_watcher.h"

namespace corvane::testing {

// A folder watcher that never reports anything: for engines whose queue a
// test fills by hand.
class IdleWatcher : public platform::FolderWatcher {
public:
    void schedule(const std::string&) override {}
    void start(Handler) override { alive_ = true; }
    void stop() override { alive_ = false; }
    bool join(std::chrono::milliseconds) override { return true; }
    bool alive() const override { return alive_; }

private:
    std::atomic<bool> alive_{false};
};

}  // namespace corvane::testing
