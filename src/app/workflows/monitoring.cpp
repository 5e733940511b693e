#include "app/workflows/monitoring.h"

#include <QCheckBox>
#include <QLabel>
#include <QSignalBlocker>
#include <QTimer>
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "app/desktop_words.h"
#include "app/qt_text.h"
#include "app/workflows/mappings.h"
#include "core/base/atomic_file.h"
#include "core/install/autostart.h"
#include "core/install/meta.h"
#include "platform/utf8_path.h"

namespace corvane::app {
namespace {

const char* const FIRST_STAGE = "Preparing monitoring";

// A stage as the failure note names it: without its trailing dots.
std::string stage_label(const std::string& stage) {
    std::string label = stage;
    while (!label.empty() && label.back() == '.') {
        label.pop_back();
    }
    return label.empty() ? std::string("Monitoring preparation") : label;
}

// Below this much free room the data folder's disk counts as full.
constexpr std::uintmax_t LOW_SPACE_BYTES = 1024 * 1024;

// What the user can do about a failed start: the connection, or the disk
// that holds the data folder.
std::string start_failure_advice(bool local_storage) {
    if (!local_storage) {
        return "Nothing was removed. Check the connection, then try Start monitoring again.";
    }
    const std::string folder = config::app_dir();
    std::error_code error;
    const auto space = std::filesystem::space(platform::path_from_utf8(folder), error);
    if (!error && space.available < LOW_SPACE_BYTES) {
        return "Nothing was removed. The disk that holds " + folder +
               " is full: make room on it, then try Start monitoring again.";
    }
    return "Nothing was removed. Check that " + folder +
           " can be written, then try Start monitoring again.";
}

}  // namespace

MonitoringWorkflow::MonitoringWorkflow(Shell& shell, SyncEngine& engine, QObject* context,
                                       Widgets widgets)
    : shell_(shell), engine_(engine), context_(context), widgets_(widgets) {}

MonitoringWorkflow::~MonitoringWorkflow() {
    retry_task_.cancel();
    stop_task_.cancel();
    _cancel_monitoring_start();
}

std::vector<MonitoringSource> MonitoringWorkflow::_collect_monitoring_sources(bool refresh_ui) {
    return _collect_monitoring_sources_from(shell_.settings(), refresh_ui, {}, true);
}

std::vector<MonitoringSource> MonitoringWorkflow::_collect_monitoring_sources_from(
    config::Settings& record, bool refresh_ui, std::stop_token stop, bool connect) {
    std::vector<MonitoringSource> sources;
    std::vector<std::string> issues;
    bool changed = false;
    for (auto& account : record.accounts) {
        if (account.source_folders.empty()) {
            continue;
        }
        if (account.drive_folder_id.empty()) {
            issues.push_back(account.label + ": choose a Drive destination.");
            continue;
        }
        AccountClient* client = nullptr;
        try {
            client = &shell_.drive_client(account.id);
            if (!client->connected()) {
                if (!connect) {
                    throw std::runtime_error("not connected");
                }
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
                               MappingsWorkflow::_drive_path_for(entry), account.drive_folder_id});
        }
    }

    if (changed) {
        if (&record == &shell_.settings()) {
            // Logged when it fails; the new labels stay in the record.
            shell_.save_settings_or_log();
            if (refresh_ui) {
                shell_.refresh_accounts();
            }
        } else {
            _save_monitoring_start_record(stop);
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

bool MonitoringWorkflow::_ready_to_auto_start() {
    try {
        // The restore has just tried every saved sign-in: an account it could
        // not connect needs attention, without a second try on the GUI thread.
        _collect_monitoring_sources_from(shell_.settings(), false, {}, false);
        return true;
    } catch (...) {
        return false;
    }
}

void MonitoringWorkflow::resume_after_start_up() {
    if (!shell_.settings().monitoring_enabled) {
        return;
    }
    if (_ready_to_auto_start()) {
        QTimer::singleShot(AUTO_START_DELAY_MS, context_, [this] { start_monitoring(); });
    } else {
        shell_.add_message(
            "Monitoring did not auto-start because one or more saved accounts need attention.");
    }
}

void MonitoringWorkflow::start_monitoring() {
    if (monitoring_start_in_progress_ || engine_.running() || stop_task_.busy()) {
        return;
    }
    if (shell_.sign_in_in_progress()) {
        // The tray stays usable during the wait; the sign-in's client must
        // not be used by a start at the same time.
        shell_.dialogs().information(shell_.window(), QStringLiteral("Google sign-in in progress"),
                                     QStringLiteral("Finish or cancel the Google sign-in in your "
                                                    "browser first, then start monitoring."));
        return;
    }
    if (shell_.account_work_in_progress()) {
        // The same for the other steps that hold a client (their controls
        // are disabled meanwhile; this is the tray's or a timer's late call).
        shell_.dialogs().information(
            shell_.window(), QStringLiteral("Google account step in progress"),
            QStringLiteral("Wait for the current Google account step to finish, then start "
                           "monitoring."));
        return;
    }
    if (shell_.history_work_in_progress()) {
        // A scan now would skip the files whose history is still going.
        shell_.dialogs().information(
            shell_.window(), QStringLiteral("Upload history is being cleared"),
            QStringLiteral("Wait for the changed folder mapping's upload history to be cleared, "
                           "then start monitoring."));
        return;
    }
    try {
        // Every client exists before the worker runs, so the worker only looks
        // clients up while the status refresh reads the map.
        for (const auto& account : shell_.settings().accounts) {
            shell_.drive_client(account.id);
        }
    } catch (const std::exception& error) {
        shell_.add_error("Monitoring startup failed during " + stage_label(FIRST_STAGE), error);
        return;
    }

    monitoring_start_in_progress_ = true;
    _set_monitoring_start_stage("Preparing monitoring...");
    monitoring_start_record_ = shell_.settings();
    monitoring_start_saved_.reset();
    try {
        start_task_.start(
            "monitoring-start", context_,
            [this](std::stop_token stop) { return _run_monitoring_start_worker(stop); },
            [this](const StartResult& result) {
                _handle_monitoring_start_finished(result.failed_stage, result.error,
                                                  result.local_storage);
            },
            [this](const std::string& error) {
                // The worker reports its own failures; this is only a last resort.
                monitoring_start_record_.monitoring_enabled = false;
                _handle_monitoring_start_finished(monitoring_start_stage_, error);
            });
    } catch (const std::system_error& error) {
        // No thread, so no report: finish the start here.
        monitoring_start_record_.monitoring_enabled = false;
        _handle_monitoring_start_finished(FIRST_STAGE, error.what());
    }
}

void MonitoringWorkflow::_save_monitoring_start_record(std::stop_token stop) {
    const auto lock = config::lock_settings();
    if (stop.stop_requested()) {
        // Abandoned (exit or reset): the program is done with the settings file.
        return;
    }
    config::save_settings(monitoring_start_record_);
    monitoring_start_saved_ = monitoring_start_record_;
}

MonitoringWorkflow::StartResult MonitoringWorkflow::_run_monitoring_start_worker(
    std::stop_token stop) {
    std::string current_stage = FIRST_STAGE;
    const auto report = [&](const std::string& stage) {
        current_stage = stage;
        start_task_.post([this, stage] { _handle_monitoring_start_stage(stage); });
    };
    std::string failure;
    bool local_storage = false;
    try {
        auto sources =
            _collect_monitoring_sources_from(monitoring_start_record_, false, stop, true);
        report("Preparing " + std::to_string(sources.size()) + " folder mapping(s)...");
        if (stop.stop_requested()) {
            throw std::runtime_error("Monitoring was stopped while it was being prepared.");
        }
        engine_.start(sources, monitoring_start_record_.sync_existing_on_start, report, stop);
        monitoring_start_record_.monitoring_enabled = true;
        _save_monitoring_start_record(stop);
        return {};
    } catch (const DestinationNotFoundError& error) {
        failure = _destination_missing_message(error.account_id());
    } catch (const DatabaseError& error) {
        failure = error.what();
        local_storage = true;
    } catch (const FileWriteError& error) {
        failure = error.what();
        local_storage = true;
    } catch (const std::exception& error) {
        failure = error.what();
    } catch (...) {
        failure = "Monitoring could not start.";
    }
    if (failure.empty()) {
        failure = "Monitoring could not start.";
    }
    try {
        engine_.stop();
    } catch (...) {
        // The failure that ended the start is the one to report.
    }
    monitoring_start_record_.monitoring_enabled = false;
    try {
        _save_monitoring_start_record(stop);
    } catch (...) {
        // The window saves its own record again when it takes the result over.
    }
    return {current_stage, failure, local_storage};
}

std::string MonitoringWorkflow::_destination_missing_message(const std::string& account_id) const {
    const auto& accounts = monitoring_start_record_.accounts;
    const auto account = std::find_if(accounts.begin(), accounts.end(),
                                      [&](const auto& item) { return item.id == account_id; });
    if (account == accounts.end()) {
        return "Google Drive no longer has a destination folder that monitoring needs.";
    }
    const std::string& folder =
        account->drive_folder_name.empty() ? account->drive_folder_id : account->drive_folder_name;
    return "Google Drive no longer has the destination folder \"" + folder + "\" of " +
           account->label +
           ", or this account cannot see it. Select the account and use Choose Drive folder or "
           "Create Drive folder to set its destination again.";
}

void MonitoringWorkflow::_set_monitoring_start_stage(const std::string& stage) {
    monitoring_start_stage_ = stage;
    widgets_.monitoring_progress_label->setText(to_qstring(stage));
    widgets_.monitoring_progress_label->show();
    shell_.refresh_status();
}

void MonitoringWorkflow::_handle_monitoring_start_stage(const std::string& stage) {
    if (monitoring_start_in_progress_) {
        _set_monitoring_start_stage(stage);
    }
}

void MonitoringWorkflow::_adopt_monitoring_start_record() {
    config::Settings& settings = shell_.settings();
    // Only what the worker changes: renamed accounts and the monitoring flag.
    for (auto& account : settings.accounts) {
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
        // Logged when it fails; the record holds the outcome either way.
        shell_.save_settings_or_log();
    }
}

void MonitoringWorkflow::_handle_monitoring_start_finished(const std::string& failed_stage,
                                                           const std::string& error,
                                                           bool local_storage) {
    if (!monitoring_start_in_progress_) {
        // A start that was cancelled: its results are no longer wanted.
        return;
    }
    monitoring_start_in_progress_ = false;
    _adopt_monitoring_start_record();

    QLabel* progress = widgets_.monitoring_progress_label;
    if (!error.empty()) {
        const std::string label = stage_label(failed_stage);
        progress->setText(to_qstring("Monitoring did not start during: " + label +
                                     ". You can try Start monitoring again."));
        progress->show();
        shell_.add_error("Monitoring startup failed during " + label, std::runtime_error(error));
        shell_.dialogs().warning(shell_.window(), QStringLiteral("Cannot start monitoring"),
                                 to_qstring(error + "\n\n" + start_failure_advice(local_storage)));
    } else {
        monitoring_start_stage_.clear();
        progress->hide();
        shell_.add_message("Monitoring preparation completed.");
        _enable_continuous_sync_defaults_after_first_success();
    }
    shell_.refresh_accounts();
    shell_.refresh_selected_account_view();
    shell_.refresh_status();
}

void MonitoringWorkflow::stop_monitoring() {
    if (monitoring_start_in_progress_) {
        shell_.dialogs().information(
            shell_.window(), QStringLiteral("Monitoring is being prepared"),
            QStringLiteral("Please wait for monitoring preparation to finish before stopping it."));
        return;
    }
    if (stop_task_.busy()) {
        return;  // its controls are disabled meanwhile
    }
    // The engine waits for its worker, whose transfer ends only at libcurl's
    // next progress call (up to about a second), or after five seconds.
    try {
        stop_task_.start(
            "monitoring-stop", context_, [this](std::stop_token) { engine_.stop(); },
            [this] { _finish_stop(); },
            [this](const std::string& error) {
                shell_.add_error("Stopping monitoring failed", std::runtime_error(error));
                _finish_stop();
            });
    } catch (const std::exception&) {
        // No thread: the stop waits here.
        try {
            engine_.stop();
        } catch (const std::exception& error) {
            shell_.add_error("Stopping monitoring failed", error);
        }
        _finish_stop();
        return;
    }
    shell_.refresh_status();
}

void MonitoringWorkflow::_finish_stop() {
    shell_.settings().monitoring_enabled = false;
    // Logged when it fails; monitoring has stopped either way, and a later
    // start may resume it once.
    shell_.save_settings_or_log();
    shell_.refresh_status();
}

void MonitoringWorkflow::retry_queued_uploads() {
    if (retry_task_.busy()) {
        return;  // the run in progress makes the same rows due
    }
    // Reads and rewrites every queued row: with a long queue that takes a
    // while, so never on the window's thread.
    try {
        retry_task_.start(
            "uploads-retry", context_, [this](std::stop_token) { engine_.retry_now(); }, [] {},
            [this](const std::string& error) {
                shell_.add_error("Retry failed", std::runtime_error(error));
            });
    } catch (const std::system_error&) {
        // No thread: the retry runs here.
        try {
            engine_.retry_now();
        } catch (const std::exception& error) {
            shell_.add_error("Retry failed", error);
        }
    } catch (const std::exception& error) {
        shell_.add_error("Retry failed", error);
    }
}

void MonitoringWorkflow::end_background_work() {
    // The retry holds the database; it ends before anything lets it go.
    retry_task_.cancel();
    if (stop_task_.busy()) {
        // A stop cannot be called back: it ends, and its outcome is kept.
        stop_task_.cancel();
        _finish_stop();
    }
    _cancel_monitoring_start();
}

void MonitoringWorkflow::_enable_continuous_sync_defaults_after_first_success() {
    config::Settings& settings = shell_.settings();
    if (settings.continuous_sync_defaults_applied) {
        return;
    }
    try {
        autostart::set_enabled(true, true);
    } catch (const std::exception& error) {
        // Any failure, not only the system's own: an exception must not leave this slot.
        shell_.add_error("Could not enable continuous sync startup", error);
        shell_.dialogs().warning(
            shell_.window(), QStringLiteral("Continuous sync startup needs attention"),
            to_qstring("Monitoring started successfully, but " + std::string(words::SYSTEM) +
                       " startup could not be enabled automatically. Turn on Start "
                       "automatically when I sign in to " +
                       std::string(words::SIGN_IN_TARGET) + " before relying on continuous sync."));
        return;
    }
    settings.quiet_start = true;
    settings.continuous_sync_defaults_applied = true;
    // Logged when it fails; sign-in start is registered either way, and the
    // next successful start applies the defaults again.
    shell_.save_settings_or_log();
    {
        // Ticked for the user; the handlers would register sign-in start again.
        const QSignalBlocker startup_blocker(widgets_.startup_checkbox);
        const QSignalBlocker quiet_blocker(widgets_.quiet_checkbox);
        widgets_.startup_checkbox->setChecked(true);
        widgets_.quiet_checkbox->setChecked(true);
    }
    shell_.add_message("Continuous sync is now on: " + std::string(words::SYSTEM) +
                       " sign-in startup and quiet background mode were enabled.");
    shell_.dialogs().information(
        shell_.window(), QStringLiteral("Continuous sync is now on"),
        to_qstring(std::string(meta::APP_NAME) + " will start when you sign in to " +
                   std::string(words::SIGN_IN_TARGET) +
                   " and keep monitoring in the background.\n\nYou can change these settings "
                   "later. Use the " +
                   std::string(meta::COMPANY_NAME) +
                   " tray icon to open the app or Exit app to stop it fully."));
}

void MonitoringWorkflow::_cancel_monitoring_start() {
    if (!start_task_.busy()) {
        return;
    }
    {
        // Waits for a save in progress; no save starts afterwards.
        const auto lock = config::lock_settings();
        start_task_.request_stop();
    }
    try {
        engine_.stop();
    } catch (...) {
        // Stopped again below, once the worker has ended.
    }
    start_task_.cancel();
    // The worker may have started the engine just before the stop request.
    try {
        engine_.stop();
    } catch (...) {
        // Nothing more can be done while letting go.
    }
    monitoring_start_in_progress_ = false;
    monitoring_start_stage_.clear();
}

}  // namespace corvane::app
