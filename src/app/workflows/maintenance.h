#pragma once

#include <string>

#include "app/waited_task.h"
#include "app/workflows/shell.h"
#include "core/diagnostics/diagnostics.h"

namespace corvane::app {

// The activity header's two buttons: the support bundle export and the
// reset of the local data.
class MaintenanceWorkflow {
public:
    // What the bundle reads and the reset takes down, beyond the Shell. The
    // window implements it; GUI thread only.
    class Window {
    public:
        virtual ~Window() = default;

        // Bundle inputs.
        virtual bool drive_client_connected(const std::string& account_id) = 0;
        virtual long long queued_upload_count() = 0;  // throws on database errors
        virtual bool monitoring_running() = 0;
        virtual QString activity_view_text() = 0;

        // Reset steps, in the order the reset takes them.
        virtual bool refresh_timer_active() = 0;
        virtual void stop_refresh_timer() = 0;
        virtual void start_refresh_timer() = 0;
        // Ends every flow that runs on a thread of its own (a monitoring
        // start first, then the account, destination and update work) and
        // waits for their threads, so that none of them writes a settings
        // or token file once the folder is gone. Also ends the picker.
        virtual void cancel_background_work() = 0;
        virtual void stop_engine() = 0;
        virtual void remove_sign_in_start() = 0;
        virtual void close_database() = 0;
        virtual void clear_app_data() = 0;
        // While paused, nothing writes into the application data folder: no
        // activity line reaches the log file and no settings are saved.
        virtual void pause_local_writes(bool paused) = 0;
        virtual void disconnect_drive_clients() = 0;
        // The recovery: a newly opened database for the window and the engine.
        virtual void reopen_database(const std::string& legacy_account_id) = 0;
        // Hides the tray icon and closes the window for good with its exit code.
        virtual void end_program() = 0;
    };

    MaintenanceWorkflow(Shell& shell, Window& window);

    // Asks for the file on the GUI thread, reads the logs there, and removes
    // the personal details and writes the ZIP on the "support-bundle" thread.
    void export_support_bundle();
    void reset_local_data();
    // True while an export runs.
    bool export_in_progress() const { return export_task_.busy(); }
    // Ends an export in progress without reporting it (exit).
    void cancel_export() { export_task_.cancel(); }

    // The summary's three sections; nothing personal goes in.
    diagnostics::DiagnosticSections _support_diagnostics();
    // "activity.log" (the file, else the window's view), then
    // "activity-previous.log" when that file exists. Throws on read errors.
    diagnostics::ActivityLogs _support_activity_logs();

private:
    void _export_failed(const std::string& error);

    Shell& shell_;
    Window& window_;
    // Last, so that it is cancelled before the members above go.
    WaitedTask export_task_;
};

}  // namespace corvane::app
