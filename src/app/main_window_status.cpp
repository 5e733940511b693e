/*
 * Builds the system tray icon and keeps the tray and the window's status controls in step with the
 * program's state. refresh_status asks for fresh queue counts, then _show_status gathers one
 * StatusInputs snapshot, turns it into a StatusView and writes that to the labels, buttons and
 * tray entries. The same snapshot then feeds the tray notifications. The widgets and the tray have
 * to be built before the first refresh, because _show_status uses their pointers without checking
 * them.
 */
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTableWidget>
#include <stdexcept>

#include "app/field_name.h"
#include "app/icons.h"
#include "app/main_window.h"
#include "app/progress_line.h"
#include "app/qt_text.h"
#include "app/queue_count_reader.h"
#include "app/status_pill.h"
#include "app/status_view.h"
#include "app/theme.h"
#include "app/upload_queue_window.h"
#include "app/workflows/accounts.h"
#include "app/workflows/maintenance.h"
#include "app/workflows/monitoring.h"
#include "app/workflows/updates.h"
#include "core/base/paths.h"
#include "core/install/meta.h"

namespace corvane::app {

void MainWindow::_build_tray() {
    // The stopped badge and tooltip are only a starting state; the first _show_status replaces
    // both.
    tray_ = new QSystemTrayIcon(status_icon(app_icon_, STOPPED_BADGE_COLOR), this);
    tray_->setToolTip(to_qstring(meta::APP_NAME) + QStringLiteral(" by ") +
                      to_qstring(meta::COMPANY_NAME) + QStringLiteral(": stopped"));

    // QSystemTrayIcon does not take ownership of its context menu, so the window is made the
    // menu's parent and deletes it.
    auto* menu = new QMenu(this);
    connect(menu->addAction(QStringLiteral("Open")), &QAction::triggered, this,
            &MainWindow::show_normal);
    connect(menu->addAction(QStringLiteral("Quick start guide")), &QAction::triggered, this,
            &MainWindow::show_quick_start);
    connect(menu->addAction(QStringLiteral("Official website")), &QAction::triggered, this,
            &MainWindow::open_product_page);
    name_field(tray_, "tray");
    // Groups: the window and its links, updates, monitoring, maintenance, and
    // Exit app on its own, away from Reset local data.
    menu->addSeparator();
    // The update, start, stop and export actions are kept in members because _show_status enables
    // or relabels them on each refresh. An entry such as Open needs no pointer, as its state never
    // changes here.
    tray_update_ = menu->addAction(QStringLiteral("Check for updates"));
    name_field(tray_update_, "tray_update");
    // The lambda fixes the argument at true, as the window's own update button does. Connected
    // directly, triggered would pass along its checked flag instead.
    connect(tray_update_, &QAction::triggered, this, [this] { check_for_updates(true); });
    menu->addSeparator();
    tray_start_ = menu->addAction(QStringLiteral("Start monitoring"));
    name_field(tray_start_, "tray_start");
    connect(tray_start_, &QAction::triggered, this, &MainWindow::start_monitoring);
    tray_stop_ = menu->addAction(QStringLiteral("Stop monitoring"));
    name_field(tray_stop_, "tray_stop");
    connect(tray_stop_, &QAction::triggered, this, &MainWindow::stop_monitoring);
    // monitoring_ is looked up at the click, so it may be created after the tray is built but has
    // to exist by the time this entry is used.
    connect(menu->addAction(QStringLiteral("Retry queued uploads")), &QAction::triggered, this,
            [this] { monitoring_->retry_queued_uploads(); });
    tray_queue_ = menu->addAction(QStringLiteral("Upload queue"));
    name_field(tray_queue_, "tray_queue");
    connect(tray_queue_, &QAction::triggered, this, &MainWindow::show_upload_queue);
    menu->addSeparator();
    tray_export_ = menu->addAction(QStringLiteral("Export support bundle"));
    name_field(tray_export_, "tray_export");
    connect(tray_export_, &QAction::triggered, this, &MainWindow::export_support_bundle);
    connect(menu->addAction(QStringLiteral("Reset local data")), &QAction::triggered, this,
            &MainWindow::reset_local_data);
    menu->addSeparator();
    connect(menu->addAction(QStringLiteral("Exit app")), &QAction::triggered, this,
            &MainWindow::exit_app);
    tray_->setContextMenu(menu);

    // Only a plain click opens the window. A right click arrives here with the reason Context and
    // is ignored, which leaves it to the menu.
    connect(tray_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger) {
                    show_normal();
                }
            });
    tray_->show();
}

// Takes the snapshot that a refresh works from. Parts tested for null here may be absent: their
// fields then become false or keep the defaults of StatusInputs.
StatusInputs MainWindow::status_inputs() {
    StatusInputs in;
    in.running = engine_ && engine_->running();
    in.preparing = monitoring_start_in_progress();
    in.stage = monitoring_start_stage();
    // The counts last read on the "queue-counts" thread.
    if (queue_counts_) {
        const std::string& failure = queue_counts_->error();
        if (failure.empty()) {
            const SyncDatabase::QueueCounts& counts = queue_counts_->counts();
            in.queued = counts.pending;
            in.retrying = counts.retrying;
            if (in.running && !in.preparing && engine_) {
                _read_progress(in, counts);
            }
            // A good read forgets the last failure, so the same message is logged again if it
            // returns: fail, fail, succeed, fail gives two log entries, not three.
            last_status_error_.clear();
        } else if (last_status_error_ != failure) {
            // Shown as nothing queued; logged once rather than every second.
            last_status_error_ = failure;
            add_error("Reading the upload queue failed", std::runtime_error(failure));
        }
    }
    // Counts accounts with at least one source folder, not the folders: three accounts with 2, 0
    // and 1 folders give 2.
    for (const auto& account : settings_.accounts) {
        if (!account.source_folders.empty()) {
            ++in.configured;
        }
    }
    const config::AccountSettings* current = config::active_account(settings_);
    in.has_account = current != nullptr;
    if (current != nullptr) {
        // An account without an entry, or with a null client, counts as not connected.
        const auto client = drive_clients_.find(current->id);
        in.connected =
            client != drive_clients_.end() && client->second && client->second->connected();
    }
    // currentRow is -1 when the table has no current cell.
    in.has_selection = source_table_ != nullptr && source_table_->currentRow() >= 0;
    if (engine_) {
        for (auto& problem : engine_->problems()) in.problems.push_back(std::move(problem));
    }
    if (!settings_save_problem_.empty()) in.problems.push_back(settings_save_problem_);
    in.account_work = account_work_in_progress();
    in.stopping = monitoring_ && monitoring_->stopping();
    in.clearing_history = history_work_in_progress();
    in.exporting = maintenance_ && maintenance_->export_in_progress();
    if (updates_) {
        in.update_busy = updates_->update_busy();
        if (updates_->pending_update()) {
            in.pending_version = updates_->pending_update()->version;
        }
    }
    return in;
}

// The window is created on first use and reused afterwards. Its callback reads engine_ at each
// call, so it follows an engine that is replaced or reset later.
void MainWindow::show_upload_queue() {
    if (!queue_window_) {
        queue_window_ = std::make_unique<UploadQueueWindow>(
            *shell_, [this] { return engine_ && engine_->running(); }, this);
    }
    queue_window_->open_window();
}

// Joins what this run has uploaded with what the queue still holds: 3 files uploaded and 7 pending
// become 3 done and 7 left. It uses engine_ unchecked, so the caller must have tested it.
void MainWindow::_read_progress(StatusInputs& in, const SyncDatabase::QueueCounts& counts) {
    const RunProgress run = engine_->run_progress();
    ProgressInputs progress;
    progress.files_uploaded = run.files_uploaded;
    progress.bytes_uploaded = run.bytes_uploaded;
    progress.files_left = counts.pending;
    progress.bytes_left = counts.bytes;
    progress.unsized_left = counts.unsized;
    if (run.current) {
        progress.current = ProgressInputs::Current{paths::last_segment(run.current->local_path),
                                                   run.current->stored, run.current->total};
    }
    const ProgressLine line = progress_line(progress);
    in.progress_line = line.line;
    // The tooltip waits until a file has been uploaded or is under way; the line itself is taken
    // over regardless.
    if (run.files_uploaded > 0 || run.current) in.progress_tooltip = line.tooltip;
}

void MainWindow::_notify_changes(const StatusInputs& in) {
    NotificationInputs notice;
    // A run still being prepared is reported to the notification rules as not running.
    notice.running = in.running && !in.preparing;
    notice.queued = in.queued;
    notice.retrying = in.retrying;
    if (engine_) {
        for (auto& folder : engine_->folder_progress()) {
            notice.folders.push_back({std::move(folder.account_id), std::move(folder.source_root),
                                      folder.first_sync, folder.uploaded});
        }
    }
    for (const auto& balloon : notification_rules_.update(notice)) {
        dialogs_->notify(tray_, to_qstring(balloon.title), to_qstring(balloon.text));
    }
}

// _show_status does not wait for the requested read; it draws the counts already held, and the new
// ones appear in a later pass.
void MainWindow::refresh_status() {
    if (queue_counts_ && database_) {
        queue_counts_->request(database_);
    }
    _show_status();
}

// Account changes are applied first, so the snapshot is taken after the account views have been
// refreshed.
void MainWindow::_show_status() {
    if (accounts_ && accounts_->sign_in_states_changed()) {
        // A sign-in Google refused in the background shows as needing sign-in.
        refresh_accounts();
        refresh_selected_account_view();
    }
    try {
        // The view and the notifications share this one snapshot, so they cannot disagree about
        // the state. If something here throws a standard exception, widgets already set keep their
        // new values, the others keep their old ones, and no notification is sent.
        const StatusInputs in = status_inputs();
        const StatusView view = compute_status_view(in);

        status_label_->setText(to_qstring(view.status_text));
        status_label_->set_running(view.green_pill);
        status_label_->set_warning(view.warning);
        run_progress_label_->setText(to_qstring(view.progress_text));
        // Hidden when empty, so the label takes no room in its row.
        run_progress_label_->setVisible(!view.progress_text.empty());

        start_button_->setEnabled(view.start_enabled);
        tray_start_->setEnabled(view.start_enabled);
        stop_button_->setEnabled(view.stop_enabled);
        tray_stop_->setEnabled(view.stop_enabled);
        retry_button_->setEnabled(view.retry_enabled);
        account_selector_->setEnabled(view.account_selector_enabled);
        // Enabling or disabling a box leaves its check state alone, so no toggled handler runs
        // from here.
        for (QCheckBox* box :
             {startup_checkbox_, quiet_checkbox_, auto_update_checkbox_, existing_checkbox_}) {
            box->setEnabled(view.preferences_enabled);
        }
        add_account_button_->setEnabled(view.add_account_enabled);
        reconnect_button_->setEnabled(view.account_actions_enabled);
        remove_account_button_->setEnabled(view.account_actions_enabled);
        add_source_button_->setEnabled(view.add_source_enabled);
        for (QPushButton* button :
             {disconnect_button_, destination_button_, create_destination_button_}) {
            button->setEnabled(view.connected_actions_enabled);
        }
        edit_source_button_->setEnabled(view.selection_actions_enabled);
        remove_source_button_->setEnabled(view.selection_actions_enabled);
        update_button_->setEnabled(view.update_enabled);
        tray_update_->setEnabled(view.update_enabled);
        export_button_->setEnabled(view.export_enabled);
        tray_export_->setEnabled(view.export_enabled);

        update_button_->setText(to_qstring(view.update_button_text));
        tray_update_->setText(to_qstring(view.tray_update_text));

        // A warning outranks the green badge: with both flags set, the warning colour is used.
        const QColor badge = view.warning       ? WARNING_BADGE_COLOR
                             : view.green_badge ? RUNNING_BADGE_COLOR
                                                : STOPPED_BADGE_COLOR;
        tray_->setIcon(status_icon(app_icon_, badge));
        tray_->setToolTip(to_qstring(view.tooltip));
        _notify_changes(in);
    } catch (const std::exception& error) {
        add_error("Status refresh failed", error);
    }
}

}  // namespace corvane::app
