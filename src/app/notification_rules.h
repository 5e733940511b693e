#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace corvane::app {

// One folder mapping of the running monitoring, as the engine counts it.
struct NotifiedFolder {
    std::string account_id;
    std::string source_root;
    bool first_sync = false;  // this run is the folder's first full backup
    std::int64_t uploaded = 0;
};

struct NotificationInputs {
    bool running = false;  // monitoring runs and its start has finished
    std::int64_t queued = 0;
    std::int64_t retrying = 0;
    std::vector<NotifiedFolder> folders;
};

struct Balloon {
    std::string title;
    std::string text;
};

// Decides the tray balloons from the status the window reads every second,
// so that a burst of failures or a long first backup gives one balloon each.
class NotificationRules {
public:
    std::vector<Balloon> update(const NotificationInputs& in);

private:
    bool failing_shown_ = false;
    std::set<std::pair<std::string, std::string>> backed_up_;
};

// "1,234": a count with its thousands separated.
std::string grouped_count(std::int64_t count);

}  // namespace corvane::app
