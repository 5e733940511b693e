#include "app/status_view.h"

#include "core/install/meta.h"

namespace corvane::app {

StatusView compute_status_view(const StatusInputs& in) {
    StatusView view;
    // Preparing wins: the engine already reports running during the last
    // moments of a monitoring start.
    std::string lower;
    if (in.preparing) {
        view.state = "Preparing";
        lower = "preparing";
    } else if (in.running) {
        view.state = "Running";
        lower = "running";
    } else {
        view.state = "Stopped";
        lower = "stopped";
    }
    const std::string retrying =
        in.retrying > 0 ? ", " + std::to_string(in.retrying) + " retrying" : std::string();
    view.status_text = "Status: " + view.state + " | " + std::to_string(in.configured) +
                       " account(s) configured | " + std::to_string(in.queued) + " file(s) queued" +
                       retrying;
    for (const auto& problem : in.problems) view.status_text += " | " + problem;
    view.green_pill = in.running && !in.preparing;
    view.green_badge = in.running || in.preparing;
    view.warning = in.running && !in.preparing && in.retrying > 0;

    // A stop in progress counts as running until the engine's threads are
    // gone; a history clear holds back the start and every setup change.
    const bool idle = !in.running && !in.preparing && !in.stopping && !in.clearing_history;
    // What would use or drop an account's client waits for the flow that holds one.
    const bool clients_free = idle && !in.account_work;
    view.start_enabled = clients_free;
    view.stop_enabled = in.running && !in.stopping;
    view.retry_enabled = in.queued > 0 && !in.preparing;
    view.account_selector_enabled = in.has_account && !in.preparing;
    view.preferences_enabled = !in.preparing;
    view.add_account_enabled = clients_free;
    view.account_actions_enabled = in.has_account && clients_free;
    view.add_source_enabled = in.has_account && idle;
    view.connected_actions_enabled = in.has_account && in.connected && clients_free;
    view.selection_actions_enabled = in.has_account && in.has_selection && idle;
    view.update_enabled = !in.update_busy && !in.preparing;
    view.export_enabled = !in.exporting;

    if (in.update_busy) {
        view.update_button_text = "Working...";
        view.tray_update_text = "Updates working...";
    } else if (in.pending_version) {
        view.update_button_text = "Install update (" + *in.pending_version + ")";
        view.tray_update_text = view.update_button_text;
    } else {
        view.update_button_text = "Check for updates";
        view.tray_update_text = "Check for updates";
    }

    view.tooltip = std::string(meta::APP_NAME) + " by " + std::string(meta::COMPANY_NAME) + ": " +
                   lower + " | " + std::to_string(in.queued) + " queued" + retrying;
    if (in.preparing && !in.stage.empty()) {
        view.tooltip += " | " + in.stage;
    }
    for (const auto& problem : in.problems) view.tooltip += " | " + problem;
    if (in.pending_version) {
        view.tooltip += " | Update " + *in.pending_version + " available";
    }
    // Last, so that everything before it reads as it always has.
    const bool monitoring = in.running && !in.preparing;
    if (monitoring && !in.progress_tooltip.empty()) view.tooltip += " | " + in.progress_tooltip;
    if (monitoring) view.progress_text = in.progress_line;
    return view;
}

}  // namespace corvane::app
