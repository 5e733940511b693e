#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/background_task.h"
#include "app/workflows/shell.h"
#include "core/sync/sync_engine.h"

class QCheckBox;
class QLabel;

namespace corvane::app {

// Monitoring control: gathering the sources, the start on the
// "monitoring-start" thread, stopping, and the continuous sync defaults
// after the first successful start.
class MonitoringWorkflow {
public:
    struct Widgets {
        QLabel* monitoring_progress_label = nullptr;
        QCheckBox* startup_checkbox = nullptr;
        QCheckBox* quiet_checkbox = nullptr;
    };

    // `context` receives the start's reports; they are dropped once it is gone.
    MonitoringWorkflow(Shell& shell, SyncEngine& engine, QObject* context, Widgets widgets);
    // Ends a start in progress first.
    ~MonitoringWorkflow();

    MonitoringWorkflow(const MonitoringWorkflow&) = delete;
    MonitoringWorkflow& operator=(const MonitoringWorkflow&) = delete;

    bool monitoring_start_in_progress() const { return monitoring_start_in_progress_; }
    const std::string& monitoring_start_stage() const { return monitoring_start_stage_; }
    // True while the start's thread exists (running, or reported and not yet taken over).
    bool start_thread_active() const { return start_task_.busy(); }
    // True while a stop waits for the engine's threads on the "monitoring-stop" thread.
    bool stopping() const { return stop_task_.busy(); }

    void start_monitoring();
    void stop_monitoring();
    // "Retry queued uploads": makes every queued row due now on the
    // "uploads-retry" thread, since the queue can hold many rows; a press
    // while one runs does nothing.
    void retry_queued_uploads();
    bool retry_in_progress() const { return retry_task_.busy(); }
    // Gathers the sources from the window's settings; throws UsageError when
    // monitoring cannot start.
    std::vector<MonitoringSource> _collect_monitoring_sources(bool refresh_ui = true);
    // Whether every account with mappings has a destination and a connected
    // client; connects nothing.
    bool _ready_to_auto_start();
    // After the start-up restore: starts monitoring AUTO_START_DELAY_MS later
    // when it was on at the last exit and every account is ready, else says
    // in the log why it did not.
    void resume_after_start_up();
    static constexpr int AUTO_START_DELAY_MS = 500;
    // Ends a start in progress for good (exit, reset): stops it, waits for
    // its thread, and makes sure it writes no file afterwards.
    void _cancel_monitoring_start();
    // For exit and reset: a retry in progress ends, a stop in progress ends
    // (its outcome kept), then a start in progress is cancelled.
    void end_background_work();

private:
    struct StartResult {
        std::string failed_stage;  // empty on success
        std::string error;
        // The failure was the data folder's (the database or a file in it
        // could not be written), not the connection's.
        bool local_storage = false;
    };

    std::vector<MonitoringSource> _collect_monitoring_sources_from(config::Settings& record,
                                                                   bool refresh_ui,
                                                                   std::stop_token stop,
                                                                   bool connect);
    StartResult _run_monitoring_start_worker(std::stop_token stop);
    void _save_monitoring_start_record(std::stop_token stop);
    // What the user can do about a destination that Drive does not know.
    std::string _destination_missing_message(const std::string& account_id) const;
    void _adopt_monitoring_start_record();
    void _set_monitoring_start_stage(const std::string& stage);
    void _handle_monitoring_start_stage(const std::string& stage);
    void _handle_monitoring_start_finished(const std::string& failed_stage,
                                           const std::string& error, bool local_storage = false);
    void _enable_continuous_sync_defaults_after_first_success();
    void _finish_stop();

    Shell& shell_;
    SyncEngine& engine_;
    QObject* context_;
    Widgets widgets_;
    bool monitoring_start_in_progress_ = false;
    std::string monitoring_start_stage_;
    // The start's own copy of the settings: it gathers from and saves this
    // copy, so the window's record is never written off the GUI thread; the
    // GUI thread takes the changes over once the start has reported.
    // `monitoring_start_saved_` is the copy as last saved.
    config::Settings monitoring_start_record_;
    std::optional<config::Settings> monitoring_start_saved_;
    // Last, so that they are cancelled before the members above go.
    BackgroundTask start_task_;
    BackgroundTask stop_task_;
    BackgroundTask retry_task_;
};

}  // namespace corvane::app
