#pragma once

#include <QIcon>
#include <QMainWindow>
#include <QSize>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/account_client.h"
#include "app/dialogs.h"
#include "app/events.h"
#include "app/notification_rules.h"
#include "core/settings/config.h"
#include "core/sync/database.h"
#include "core/sync/sync_engine.h"
#include "shared/exit_codes.h"

class QAction;
class QCheckBox;
class QCloseEvent;
class QComboBox;
class QLabel;
class QPushButton;
class QSystemTrayIcon;
class QTableWidget;
class QTextEdit;
class QTimer;

namespace corvane::app {

class AccountsWorkflow;
class DestinationWorkflow;
class HelpWorkflow;
class MaintenanceWorkflow;
class MappingsWorkflow;
class MonitoringWorkflow;
class PreferencesWorkflow;
class QueueCountReader;
class Shell;
class StatusPill;
class UpdatesWorkflow;
class UploadQueueWindow;
struct StatusInputs;

// The program's one window: it builds the widgets and the tray, owns the
// state the workflows share, and hands each control to its workflow in
// src/app/workflows. The slots keep the window's public names; each forwards
// to the workflow that owns it.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    // `dialogs` answers every dialog the window shows; nullptr means Qt's.
    // `client_factory` makes each account's Drive client; empty means the real one.
    explicit MainWindow(bool quiet_launch = false,
                        std::optional<std::int64_t> launcher_pid = std::nullopt,
                        std::unique_ptr<Dialogs> dialogs = nullptr,
                        AccountClientFactory client_factory = {});
    ~MainWindow() override;

    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // The activity view keeps the most recent entries, at least this many
    // and at most a tenth more (a tray program runs for months); the log
    // file keeps them all.
    static constexpr int MAX_VIEW_ENTRIES = 5000;

    // Read-only state.
    bool quiet_launch() const { return quiet_launch_; }
    // The queue counts the status shows and their reader.
    const QueueCountReader& queue_counts() const { return *queue_counts_; }
    std::optional<std::int64_t> launcher_pid() const { return launcher_pid_; }
    const config::Settings& settings() const { return settings_; }
    const QIcon& app_icon() const { return app_icon_; }
    const SyncEngine& engine() const { return *engine_; }
    int exit_code() const { return exit_code_; }
    // The code the event loop ends with once the window closes for real.
    void set_exit_code(int code) { exit_code_ = code; }
    // True once an exit path has allowed the window to close.
    bool exit_allowed() const { return _allow_exit_; }
    bool monitoring_start_in_progress() const;
    // True while a flow holds an account's client on a thread of its own.
    bool account_work_in_progress() const;
    // True while a mapping change clears its files' upload history.
    bool history_work_in_progress() const;
    // True while any flow runs on a thread of its own: those, a monitoring
    // start, an export or update work.
    bool work_in_progress() const;
    const std::string& monitoring_start_stage() const;

    // The workflows, for what a control would do.
    MonitoringWorkflow& monitoring() { return *monitoring_; }
    AccountsWorkflow& accounts() { return *accounts_; }
    UpdatesWorkflow& updates() { return *updates_; }
    DestinationWorkflow& destination() { return *destination_; }
    MaintenanceWorkflow& maintenance() { return *maintenance_; }

    // Message boxes belong to the window. Only the exit question and the update
    // prompts use this: the window while it is visible, else no parent.
    QWidget* dialog_parent();
    // Sizes the window for a given work area (nothing: no screen) and the
    // width and height its frame adds.
    void _apply_window_size_for(std::optional<QSize> available, QSize frame = {});
    void add_error(const std::string& context, const std::exception& error);
    // False, after telling the user why, while monitoring runs or is being prepared.
    bool _ensure_not_running(const std::string& detail);

public slots:
    // Startup, shutdown.
    void show_normal();
    void exit_app();
    // The desktop session ends: stop and exit with APP_EXIT_OK without asking.
    void end_session();

    // Status and activity: asks for the queue's counts anew and shows the
    // status with the last ones read.
    void refresh_status();
    void add_message(const std::string& text);

    // Google accounts.
    void restore_saved_connections();
    void refresh_accounts();
    void change_active_account(int index);
    void add_account();
    void reconnect_account();
    void disconnect_drive();
    void remove_account();

    // Folder mappings.
    void refresh_selected_account_view();
    void refresh_mapping_details();
    void add_source();
    void edit_source();
    void remove_source();

    // Drive destination.
    void choose_destination();
    void create_destination();
    void open_in_drive();

    // Monitoring.
    void start_monitoring();
    void stop_monitoring();

    // Preferences.
    void change_autostart(bool enabled);
    void change_quiet_setting(bool enabled);
    void change_auto_update_setting(bool enabled);
    void change_existing_setting(bool enabled);

    // Help and links.
    void show_quick_start();
    void open_product_page();

    // Updates.
    void check_for_updates(bool interactive);

    // Maintenance.
    void export_support_bundle();
    void reset_local_data();

    // The upload queue window, made on first use.
    void show_upload_queue();
    UploadQueueWindow* upload_queue_window() const { return queue_window_.get(); }

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    class WindowShell;
    class MaintenanceHost;

    void _build_ui();
    void _make_workflows();
    void _apply_initial_window_size();
    // The width and height the window frame adds, where the system knows it.
    QSize _frame_extent() const;
    // Shrinks and moves the window so that its frame is within the work area.
    void _keep_frame_on_screen();
    void _build_tray();
    std::string _timestamp() const;
    void _write_activity_log(const std::string& entry);
    // Drops the oldest entries of the view once it holds a tenth more than
    // MAX_VIEW_ENTRIES, with a first line that says where they went.
    void _trim_activity_view();
    void _stop_background_work();
    // Ends the program: sets the exit code (nothing: keeps the one set),
    // hides the tray icon and closes the window for good.
    void _end_program(std::optional<int> exit_code);
    bool _save_settings();
    // Shows the status with the queue counts last read.
    void _show_status();
    // The inputs of the status, read from the owners' current state.
    StatusInputs status_inputs();
    // This run's progress line, while monitoring runs.
    void _read_progress(StatusInputs& in, const SyncDatabase::QueueCounts& counts);
    // Shows the tray balloons that the refreshed status calls for.
    void _notify_changes(const StatusInputs& in);
    // The account's client, made once on first use (any thread).
    AccountClient& _drive_client(const std::string& account_id);
    void _forget_drive_client(const std::string& account_id);

    // The state the workflows share, in the order of construction.
    bool quiet_launch_ = false;
    std::optional<std::int64_t> launcher_pid_;
    std::unique_ptr<Dialogs> dialogs_;
    AccountClientFactory client_factory_;
    QIcon app_icon_;
    config::Settings settings_;
    std::unique_ptr<Events> events_;
    int exit_code_ = APP_EXIT_OK;
    bool _allow_exit_ = false;
    bool shown_once_ = false;
    // Declared before the engine, which borrows the clients. Insertions only
    // through _drive_client, which serialises them with the monitoring-start
    // worker; lookups on the GUI thread may read it directly.
    std::mutex drive_clients_mutex_;
    std::map<std::string, std::unique_ptr<AccountClient>> drive_clients_;
    // Clients of removed accounts that a sync worker kept past its stop may
    // still use; freed once no worker is left, at the latest after the engine.
    std::vector<std::unique_ptr<AccountClient>> retired_drive_clients_;
    std::shared_ptr<SyncDatabase> database_;
    std::unique_ptr<SyncEngine> engine_;
    // The status refresh's counts of the queue, read off the GUI thread.
    std::unique_ptr<QueueCountReader> queue_counts_;
    // Set by the reset once the application data folder is going: no activity
    // line reaches the log file and no settings are saved any more.
    bool local_writes_paused_ = false;
    // Remembered so a failing status query is logged once, not every second.
    std::string last_status_error_;
    // Why the last settings save failed; empty once one succeeds.
    std::string settings_save_problem_;
    NotificationRules notification_rules_;

    QTimer* timer_ = nullptr;
    QSystemTrayIcon* tray_ = nullptr;
    QAction* tray_update_ = nullptr;
    QAction* tray_start_ = nullptr;
    QAction* tray_stop_ = nullptr;
    QAction* tray_export_ = nullptr;
    QAction* tray_queue_ = nullptr;

    // Widgets that the window and its workflows read or change.
    QPushButton* website_button_ = nullptr;
    QPushButton* update_button_ = nullptr;
    QComboBox* account_selector_ = nullptr;
    QLabel* account_status_label_ = nullptr;
    QPushButton* add_account_button_ = nullptr;
    QPushButton* reconnect_button_ = nullptr;
    QPushButton* disconnect_button_ = nullptr;
    QPushButton* remove_account_button_ = nullptr;
    QLabel* destination_label_ = nullptr;
    QLabel* open_in_drive_link_ = nullptr;
    QPushButton* destination_button_ = nullptr;
    QPushButton* create_destination_button_ = nullptr;
    QTableWidget* source_table_ = nullptr;
    QLabel* mapping_detail_local_ = nullptr;
    QLabel* mapping_detail_root_ = nullptr;
    QLabel* mapping_detail_subfolder_ = nullptr;
    QLabel* mapping_detail_target_ = nullptr;
    QPushButton* add_source_button_ = nullptr;
    QPushButton* edit_source_button_ = nullptr;
    QPushButton* remove_source_button_ = nullptr;
    QCheckBox* startup_checkbox_ = nullptr;
    QCheckBox* quiet_checkbox_ = nullptr;
    QCheckBox* auto_update_checkbox_ = nullptr;
    QCheckBox* existing_checkbox_ = nullptr;
    QLabel* monitoring_progress_label_ = nullptr;
    StatusPill* status_label_ = nullptr;
    QLabel* run_progress_label_ = nullptr;  // this run's uploads, under the pill
    QPushButton* retry_button_ = nullptr;
    QPushButton* queue_button_ = nullptr;
    QPushButton* stop_button_ = nullptr;
    QPushButton* start_button_ = nullptr;
    QPushButton* exit_button_ = nullptr;
    QPushButton* export_button_ = nullptr;
    QTextEdit* log_ = nullptr;
    // True once the view has dropped entries and begins with its notice.
    bool activity_trimmed_ = false;

    // The workflows, made once the widgets exist and ended before the engine
    // and the clients they use.
    std::unique_ptr<Shell> shell_;
    std::unique_ptr<MaintenanceHost> maintenance_host_;
    std::unique_ptr<AccountsWorkflow> accounts_;
    std::unique_ptr<MappingsWorkflow> mappings_;
    std::unique_ptr<DestinationWorkflow> destination_;
    std::unique_ptr<PreferencesWorkflow> preferences_;
    std::unique_ptr<UpdatesWorkflow> updates_;
    std::unique_ptr<MaintenanceWorkflow> maintenance_;
    std::unique_ptr<HelpWorkflow> help_;
    std::unique_ptr<MonitoringWorkflow> monitoring_;
    // Last: it goes (its reads joined) before the workflows and the shell.
    std::unique_ptr<UploadQueueWindow> queue_window_;
};

}  // namespace corvane::app
