/*
 * Starts and stops monitoring, with the slow part of a start on a worker thread. start_monitoring
 * copies the settings and launches the worker, which signs accounts in, gathers the folder
 * sources, starts the engine and reports through signals; _handle_monitoring_start_finished then
 * joins it and merges its results into the window's settings. While monitoring_start_in_progress
 * is false, the signal handlers ignore what a cancelled start still reports. Saves of the worker's
 * copy check an abandoned flag under the settings lock, which lets _cancel_monitoring_start shut
 * them off before it stops the engine and joins the thread.
 */
#include <QCheckBox>
#include <QLabel>
#include <QSignalBlocker>
#include <algorithm>
#include <system_error>

#ifdef __linux__
#include <pthread.h>
#endif

#include "app/main_window.h"
#include "app/qt_text.h"
#include "core/autostart.h"

namespace corvane::app {
namespace {

const char* const FIRST_STAGE = "Preparing monitoring";

// A stage as the failure note names it: without its trailing dots.
std::string stage_label(const std::string& stage) {
    // "Preparing 3 folder mapping(s)..." becomes "Preparing 3 folder mapping(s)"; a stage that is
    // empty or only dots gets the general name.
    std::string label = stage;
    while (!label.empty() && label.back() == '.') {
        label.pop_back();
    }
    return label.empty() ? std::string("Monitoring preparation") : label;
}

}  // namespace

std::vector<MonitoringSource> MainWindow::_collect_monitoring_sources(bool refresh_ui) {
    return _collect_monitoring_sources_from(settings, refresh_ui, {});
}

// Builds one source per mapped folder and renames accounts in `record` where a sign-in brings a
// new label. It either returns a list with at least one source or throws; a UsageError carries the
// setup steps still open.
std::vector<MonitoringSource> MainWindow::_collect_monitoring_sources_from(config::Settings& record,
                                                                           bool refresh_ui,
                                                                           std::stop_token stop) {
    std::vector<MonitoringSource> sources;
    std::vector<std::string> issues;
    bool changed = false;
    for (auto& account : record.accounts) {
        if (account.source_folders.empty()) {
            continue;
        }
        if (account.drive_folder_id.empty()) {
            // Collected rather than thrown, so that one message can name the open steps of several
            // accounts.
            issues.push_back(account.label + ": choose a Drive destination.");
            continue;
        }
        AccountClient* client = nullptr;
        try {
            client = &_drive_client(account.id);
            if (!client->connected()) {
                const std::string label = client->connect_saved(stop);
                if (!label.empty() && label != "Connected" && label != account.label) {
                    account.label = label;
                    changed = true;
                }
            }
        } catch (...) {
            issues.push_back(account.label + ": sign in to Google Drive.");
            continue;
        }
        for (const auto& entry : account.source_folders) {
            sources.push_back({account.id, account.label, client, entry.path,
                               _drive_path_for(entry), account.drive_folder_id});
        }
    }

    // Saved before the issues are looked at, so a new label is kept even when another account
    // makes the collection fail.
    if (changed) {
        // The address tells the two kinds of record apart: the worker's copy must go through the
        // save that _cancel_monitoring_start can shut off.
        if (&record == &settings) {
            config::save_settings(settings);
            if (refresh_ui) {
                refresh_accounts();
            }
        } else {
            _save_monitoring_start_record();
        }
    }
    if (!issues.empty()) {
        std::string message = "Finish these setup steps before monitoring:";
        for (const auto& issue : issues) {
            message += "\n- " + issue;
        }
        throw UsageError(message);
    }
    if (sources.empty()) {
        throw UsageError("Add at least one source folder to a Google account first.");
    }
    return sources;
}

bool MainWindow::_ready_to_auto_start() {
    // A full trial run whose sources are thrown away: it may sign accounts in and save new labels
    // as it goes.
    try {
        _collect_monitoring_sources(false);
        return true;
    } catch (...) {
        return false;
    }
}

void MainWindow::start_monitoring() {
    if (monitoring_start_in_progress || (engine && engine->running())) {
        return;
    }
    if (monitoring_start_thread.joinable()) {
        // An earlier worker has already reported; only its exit is left.
        monitoring_start_thread.join();
    }
    try {
        // Every client exists before the worker runs, so the worker only looks
        // clients up while the status refresh reads the map.
        for (const auto& account : settings.accounts) {
            _drive_client(account.id);
        }
    } catch (const std::exception& error) {
        add_error("Monitoring startup failed during " + stage_label(FIRST_STAGE), error);
        return;
    }

    // Set before the worker exists, since the handlers drop whatever its signals bring while this
    // is false.
    monitoring_start_in_progress = true;
    _set_monitoring_start_stage("Preparing monitoring...");
    // The worker changes this copy, so the GUI thread can go on editing its own settings without a
    // lock between them.
    monitoring_start_record_ = settings;
    monitoring_start_saved_.reset();
    // A stop request cannot be withdrawn, so a source already used to cancel an earlier start
    // would end this one too.
    monitoring_start_stop_ = std::stop_source();
    {
        const auto lock = config::lock_settings();
        monitoring_start_abandoned_ = false;
    }
    try {
        monitoring_start_thread = std::thread([this] { _run_monitoring_start_worker(); });
    } catch (const std::system_error& error) {
        // No thread, so no signal: finish the start here.
        monitoring_start_record_.monitoring_enabled = false;
        _handle_monitoring_start_finished(FIRST_STAGE, error.what());
    }
}

void MainWindow::_save_monitoring_start_record() {
    const auto lock = config::lock_settings();
    if (monitoring_start_abandoned_) {
        // The program is done with the settings file (exit or reset).
        return;
    }
    config::save_settings(monitoring_start_record_);
    // Reached only when the save did not throw, so a failed save makes
    // _adopt_monitoring_start_record write the settings again.
    monitoring_start_saved_ = monitoring_start_record_;
}

// Runs on the worker thread, so it touches no widget itself and tells the window what happened
// through signals. It emits `finished` once: two empty strings for success, otherwise the last
// stage and a text that is not empty.
void MainWindow::_run_monitoring_start_worker() {
#ifdef __linux__
    pthread_setname_np(pthread_self(), "monitoring-start");
#endif
    MonitoringStartEvents* bridge = monitoring_start_events.get();
    std::string current_stage = FIRST_STAGE;
    // The engine reports through this too, so a failure inside engine->start is filed under the
    // last stage it announced.
    const auto report = [&](const std::string& stage) {
        current_stage = stage;
        emit bridge->stage_changed(stage);
    };
    const std::stop_token stop = monitoring_start_stop_.get_token();
    std::string failure;
    try {
        auto sources = _collect_monitoring_sources_from(monitoring_start_record_, false, stop);
        report("Preparing " + std::to_string(sources.size()) + " folder mapping(s)...");
        if (stop.stop_requested()) {
            throw std::runtime_error("Monitoring was stopped while it was being prepared.");
        }
        engine->start(sources, monitoring_start_record_.sync_existing_on_start, report, stop);
        // Set only after the engine has started. If the save throws, the catch below leads to
        // stopping the engine again and the start counts as failed.
        monitoring_start_record_.monitoring_enabled = true;
        _save_monitoring_start_record();
        emit bridge->finished(std::string(), std::string());
        return;
    } catch (const std::exception& error) {
        failure = error.what();
    } catch (...) {
        failure = "Monitoring could not start.";
    }
    // An exception may carry an empty text, which the window would take for success.
    if (failure.empty()) {
        failure = "Monitoring could not start.";
    }
    try {
        engine->stop();
    } catch (...) {
        // The failure that ended the start is the one to report.
    }
    monitoring_start_record_.monitoring_enabled = false;
    try {
        _save_monitoring_start_record();
    } catch (...) {
        // The window saves its own record again when it takes the result over.
    }
    emit bridge->finished(current_stage, failure);
}

void MainWindow::_set_monitoring_start_stage(const std::string& stage) {
    monitoring_start_stage = stage;
    monitoring_progress_label->setText(to_qstring(stage));
    monitoring_progress_label->show();
    refresh_status();
}

// A stage that arrives after the start has ended would otherwise bring the progress label back.
void MainWindow::_handle_monitoring_start_stage(const std::string& stage) {
    if (monitoring_start_in_progress) {
        _set_monitoring_start_stage(stage);
    }
}

void MainWindow::_adopt_monitoring_start_record() {
    // Only what the worker changes: renamed accounts and the monitoring flag.
    for (auto& account : settings.accounts) {
        // Matched by id, so accounts added meanwhile keep their labels and removed ones do not
        // come back, as they would if the whole copy were taken over.
        const auto& worked = monitoring_start_record_.accounts;
        const auto found = std::find_if(worked.begin(), worked.end(),
                                        [&](const auto& other) { return other.id == account.id; });
        if (found != worked.end()) {
            account.label = found->label;
        }
    }
    settings.monitoring_enabled = monitoring_start_record_.monitoring_enabled;
    // The file holds the worker's copy; save again when the window's record
    // differs (a failed save, or a change the GUI thread saved meanwhile).
    if (!monitoring_start_saved_ || *monitoring_start_saved_ != settings) {
        try {
            config::save_settings(settings);
        } catch (const std::exception& error) {
            add_error("Could not save settings", error);
        }
    }
}

void MainWindow::_handle_monitoring_start_finished(const std::string& failed_stage,
                                                   const std::string& error) {
    if (monitoring_start_thread.joinable()) {
        // Emitting this signal was the worker's last step.
        monitoring_start_thread.join();
    }
    if (!monitoring_start_in_progress) {
        // A start that was cancelled: its results are no longer wanted.
        return;
    }
    // Cleared before the dialogs and refreshes below, because start_monitoring and stop_monitoring
    // turn the user away while it is set.
    monitoring_start_in_progress = false;
    _adopt_monitoring_start_record();

    if (!error.empty()) {
        const std::string label = stage_label(failed_stage);
        monitoring_progress_label->setText(to_qstring("Monitoring did not start during: " + label +
                                                      ". You can try Start monitoring again."));
        monitoring_progress_label->show();
        add_error("Monitoring startup failed during " + label, std::runtime_error(error));
        dialogs().warning(
            this, QStringLiteral("Cannot start monitoring"),
            to_qstring(error) + QStringLiteral("\n\nNothing was removed. Check the connection, "
                                               "then try Start monitoring again."));
    } else {
        monitoring_start_stage.clear();
        monitoring_progress_label->hide();
        add_message("Monitoring preparation completed.");
        _enable_continuous_sync_defaults_after_first_success();
    }
    // Wanted after a failure as well, because the worker may have signed accounts in or changed
    // their labels before it failed.
    refresh_accounts();
    refresh_selected_account_view();
    refresh_status();
}

void MainWindow::stop_monitoring() {
    if (monitoring_start_in_progress) {
        dialogs().information(
            this, QStringLiteral("Monitoring is being prepared"),
            QStringLiteral("Please wait for monitoring preparation to finish before stopping it."));
        return;
    }
    try {
        engine->stop();
    } catch (const std::exception& error) {
        add_error("Stopping monitoring failed", error);
    }
    // Cleared even when the engine's stop threw, so the settings record what the user asked for.
    settings.monitoring_enabled = false;
    try {
        config::save_settings(settings);
    } catch (const std::exception& error) {
        add_error("Could not save settings", error);
    }
    refresh_status();
}

void MainWindow::_enable_continuous_sync_defaults_after_first_success() {
    // Once the defaults have been applied, later starts leave the startup choices as the user has
    // set them.
    if (settings.continuous_sync_defaults_applied) {
        return;
    }
    try {
        autostart::set_enabled(true, true);
    } catch (const std::exception& error) {
        // Any failure, not only the system's own: an exception must not leave this slot.
        add_error("Could not enable continuous sync startup", error);
        dialogs().warning(
            this, QStringLiteral("Continuous sync startup needs attention"),
            QStringLiteral("Monitoring started successfully, but Windows startup could not be "
                           "enabled automatically. Turn on Start automatically when I sign in to "
                           "Windows before relying on continuous sync."));
        // The applied flag is still false here, so the next successful start tries again.
        return;
    }
    settings.quiet_start = true;
    settings.continuous_sync_defaults_applied = true;
    try {
        config::save_settings(settings);
    } catch (const std::exception& error) {
        add_error("Could not save settings", error);
    }
    {
        // Ticked for the user; the handlers would register sign-in start again.
        const QSignalBlocker startup_blocker(startup_checkbox);
        const QSignalBlocker quiet_blocker(quiet_checkbox);
        startup_checkbox->setChecked(true);
        quiet_checkbox->setChecked(true);
    }
    add_message(
        "Continuous sync is now on: Windows sign-in startup and quiet background mode were "
        "enabled.");
    dialogs().information(
        this, QStringLiteral("Continuous sync is now on"),
        QStringLiteral("Corvane will start when you sign in to Windows and keep monitoring in "
                       "the background.\n\nYou can change these settings later. Use the Palisor "
                       "tray icon to open the app or Exit app to stop it fully."));
}

void MainWindow::_cancel_monitoring_start() {
    // A joinable thread may have finished already with its signal not yet handled; it must still
    // be joined, since destroying a joinable std::thread ends the program.
    if (!monitoring_start_thread.joinable()) {
        return;
    }
    {
        // Waits for a save in progress; no save starts afterwards.
        const auto lock = config::lock_settings();
        // The lock ends with this block, because a worker waiting for it to save could not finish
        // and the join below would hang.
        monitoring_start_abandoned_ = true;
    }
    monitoring_start_stop_.request_stop();
    try {
        engine->stop();
    } catch (...) {
        // Stopped again below, once the worker has ended.
    }
    monitoring_start_thread.join();
    // The worker may have started the engine just before the stop request.
    try {
        engine->stop();
    } catch (...) {
        // Nothing more can be done while letting go.
    }
    // A `finished` signal handled after this finds the flag false and returns without touching the
    // settings or showing a dialog.
    monitoring_start_in_progress = false;
    monitoring_start_stage.clear();
}

}  // namespace corvane::app
