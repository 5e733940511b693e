/*
 * Writes the support bundle and wipes this PC's local data, both at the user's request. An export
 * collects the window's state and the logs on the GUI thread, then hands them to export_task_,
 * whose thread writes the ZIP and whose callbacks report the outcome. A reset asks first, then
 * takes the window's parts down in a fixed order and ends the program. When a step of it throws,
 * the write pause is lifted, the database reopened and the program carries on. A reset also
 * cancels an export in progress.
 */
#include "app/workflows/maintenance.h"

#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <chrono>

#include "app/qt_text.h"
#include "core/install/app_data.h"
#include "core/install/meta.h"

namespace corvane::app {

MaintenanceWorkflow::MaintenanceWorkflow(Shell& shell, Window& window)
    : shell_(shell), window_(window), export_task_(shell.dialogs(), shell.window()) {}

// Passes on yes/no values and counts, so account ids, folder names and paths stay out of the
// values. An account with a destination and three mappings contributes true and 3, besides its
// connection state. The queue count may throw on a database error, which ends the export through
// its catch block.
diagnostics::DiagnosticSections MaintenanceWorkflow::_support_diagnostics() {
    diagnostics::DiagnosticValues values;
    for (const auto& account : shell_.settings().accounts) {
        diagnostics::AccountDiagnostics entry;
        entry.connected_on_this_pc = window_.drive_client_connected(account.id);
        entry.drive_destination_configured = !account.drive_folder_id.empty();
        entry.source_folder_mapping_count = static_cast<long long>(account.source_folders.size());
        values.accounts.push_back(entry);
    }
    values.queued_upload_count = window_.queued_upload_count();
    values.monitoring_running = window_.monitoring_running();
    return diagnostics::diagnostic_sections(values);
}

diagnostics::ActivityLogs MaintenanceWorkflow::_support_activity_logs() {
    return diagnostics::support_activity_logs(config::log_path(), config::previous_log_path(),
                                              to_utf8(window_.activity_view_text()));
}

void MaintenanceWorkflow::export_support_bundle() {
    if (export_task_.busy()) {
        return;  // its controls are disabled meanwhile
    }
    const std::string suggested =
        diagnostics::suggested_bundle_file_name(std::chrono::system_clock::now());
    const QString chosen = shell_.dialogs().get_save_file_name(
        shell_.window(), QStringLiteral("Export support bundle"),
        QDir::home().filePath(to_qstring(suggested)), QStringLiteral("ZIP files (*.zip)"));
    if (chosen.isEmpty()) {
        return;
    }
    // This block covers collecting the input and starting the task. A failure on the thread
    // arrives through the error callback instead, and both ways end in _export_failed().
    try {
        // What the window holds, and the logs as they are now (a read of two
        // files of at most about a megabyte each).
        auto sections = _support_diagnostics();
        auto logs = _support_activity_logs();
        const std::string destination = to_utf8(chosen);
        const QString file_name = QFileInfo(chosen).fileName();
        // The worker's lambda owns its input and does not capture `this`, so the window and the
        // settings are not read off the GUI thread.
        export_task_.start(
            "support-bundle", QStringLiteral("Export support bundle"),
            QStringLiteral("Removing personal details and writing the support bundle\u2026"),
            [destination, sections = std::move(sections),
             logs = std::move(logs)](std::stop_token stop) {
                diagnostics::create_support_bundle(destination, sections, logs, {}, {}, stop);
            },
            [this, file_name] {
                // The file name only: the log keeps no local path.
                shell_.add_message("Support bundle exported: " + to_utf8(file_name));
                shell_.refresh_status();
                shell_.dialogs().information(
                    shell_.window(), QStringLiteral("Support bundle exported"),
                    QStringLiteral("The redacted support bundle is ready. Attach the ZIP file "
                                   "when you contact ") +
                        to_qstring(meta::COMPANY_NAME) + QStringLiteral(" support."));
            },
            [this](const std::string& error) { _export_failed(error); });
    } catch (const std::exception& error) {
        _export_failed(error.what());
        return;
    }
    shell_.refresh_status();
}

// Refreshes the status before looking at the cause, so a cancelled export and a failed one both
// update it. A cancellation is logged as a plain message, without a warning dialog.
void MaintenanceWorkflow::_export_failed(const std::string& error) {
    shell_.refresh_status();
    if (export_task_.cancelled_by_user()) {
        // The user chose it; nothing was written.
        shell_.add_message("Support bundle export was cancelled.");
        return;
    }
    // Also a redaction that could not search the whole text: nothing
    // unredacted is written then.
    shell_.add_error("Support bundle export failed", std::runtime_error(error));
    shell_.dialogs().warning(shell_.window(), QStringLiteral("Export failed"),
                             QString::fromUtf8(error.c_str()));
}

void MaintenanceWorkflow::reset_local_data() {
    const QMessageBox::StandardButton answer = shell_.dialogs().question(
        shell_.window(), QStringLiteral("Reset local data?"),
        QStringLiteral("This removes this PC's saved Google sign-ins, settings, sync history, "
                       "queued uploads, and logs.\n\n"
                       "Your local source folders and Google Drive files will not be deleted.\n\n"
                       "The app will close after cleanup. Do you want to continue?"),
        QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Cancel);
    // Any answer but Yes leaves the data alone, and Cancel is the default button.
    if (answer != QMessageBox::Yes) {
        return;
    }

    // Remembered before the timer is stopped, so that a failed reset restarts it only if it was
    // running.
    const bool timer_was_running = window_.refresh_timer_active();
    // The recovery needs an account id to reopen the database. It is copied before the teardown
    // begins: the first account's, or the fixed text when there are no accounts.
    const auto& accounts = shell_.settings().accounts;
    const std::string legacy_account_id =
        accounts.empty() ? std::string("legacy-account") : accounts.front().id;

    try {
        window_.stop_refresh_timer();
        // Work in progress ends first, so that no thread of it saves a
        // settings or token file once the folder is gone.
        window_.cancel_background_work();
        export_task_.cancel();
        window_.stop_engine();
        window_.remove_sign_in_start();
        // The database is closed and local writes are paused before the folder is cleared.
        // Otherwise a log line or a settings save could put a file back into the folder while it
        // is being emptied.
        window_.close_database();
        window_.pause_local_writes(true);
        window_.clear_app_data();
        window_.disconnect_drive_clients();
    } catch (const std::exception& error) {
        // What already ran stays done; the program goes on with the settings
        // in memory and a usable database.
        window_.pause_local_writes(false);
        // Reopening has its own try block, so that a second failure is logged and the timer, the
        // status and the user's warning still get their turn.
        try {
            window_.reopen_database(legacy_account_id);
        } catch (const std::exception& reopen_error) {
            shell_.add_error("Could not open the sync database", reopen_error);
        }
        if (timer_was_running) {
            window_.start_refresh_timer();
        }
        shell_.add_error("Reset failed", error);
        shell_.refresh_status();
        shell_.dialogs().warning(shell_.window(), QStringLiteral("Reset failed"),
                                 QString::fromUtf8(error.what()));
        return;
    }

    // Local writes are still paused here, because the successful path does not lift the pause.
    // Nothing is therefore logged about the reset before the program ends.
    shell_.dialogs().information(shell_.window(), QStringLiteral("Local data removed"),
                                 QStringLiteral("This PC's local app data was removed. Your "
                                                "source folders and Google Drive files were left "
                                                "alone."));
    window_.end_program();
}

}  // namespace corvane::app
