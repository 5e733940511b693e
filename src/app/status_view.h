#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::app {

// What the status refresh reads from the engine, the database, the settings
// and the window's flags.
struct StatusInputs {
    bool running = false;
    bool preparing = false;
    std::string stage;
    std::int64_t queued = 0;
    std::int64_t retrying = 0;  // queued files whose upload has failed
    int configured = 0;
    bool has_account = false;
    bool connected = false;
    bool has_selection = false;
    bool update_busy = false;
    std::optional<std::string> pending_version;
    // What needs the user's eye meanwhile ("Settings not saved: ..."), each
    // shown after the counts.
    std::vector<std::string> problems;
    // A flow holds an account's client on a thread of its own (the start-up
    // restore, a sign-in, a disconnect or removal, a Drive destination step).
    bool account_work = false;
    // A support bundle export is running.
    bool exporting = false;
    // A stop of monitoring waits for the engine's threads.
    bool stopping = false;
    // A mapping change clears its files' upload history.
    bool clearing_history = false;
    // This run's progress while monitoring runs: the line under the pill, and
    // its short form for the tooltip once there is something to show (a file
    // uploaded or a large one under way). Empty otherwise.
    std::string progress_line;
    std::string progress_tooltip;
};

// Everything the refresh shows, computed afresh each time.
struct StatusView {
    std::string state;  // "Preparing", "Running" or "Stopped"
    std::string status_text;
    bool green_pill = false;
    bool green_badge = false;
    // Running while uploads fail: the pill and the badge take the warning
    // colour instead of green, so the state word alone does not say all is well.
    bool warning = false;
    std::string tooltip;
    std::string progress_text;  // empty: the progress line is hidden

    bool start_enabled = false;  // start_button, tray_start
    bool stop_enabled = false;   // stop_button, tray_stop
    bool retry_enabled = false;  // retry_button only
    bool account_selector_enabled = false;
    bool preferences_enabled = false;  // the four check boxes
    bool add_account_enabled = false;
    bool account_actions_enabled = false;  // reconnect, remove account
    bool add_source_enabled = false;
    bool connected_actions_enabled = false;  // disconnect, choose and create destination
    bool selection_actions_enabled = false;  // edit and remove source
    bool update_enabled = false;             // update_button, tray_update
    bool export_enabled = false;             // export_button, tray_export

    std::string update_button_text;
    std::string tray_update_text;
};

StatusView compute_status_view(const StatusInputs& inputs);

}  // namespace corvane::app
