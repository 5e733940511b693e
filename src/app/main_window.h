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
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/account_client.h"
#include "app/dialogs.h"
#include "app/events.h"
#include "app/update_info.h"
#include "core/config.h"
#include "core/database.h"
#include "core/drive_client_interface.h"
#include "core/exit_codes.h"
#include "core/sync_engine.h"

class QAction;
class QCheckBox;
class QCloseEvent;
class QComboBox;
class QLabel;
class QPushButton;
class QSystemTrayIcon;
class QTableWidget;
class QTableWidgetItem;
class QTextEdit;
class QTimer;

namespace corvane::app {

struct StatusInputs;

// The program's one window. Its fields are shared by the workflows, which
// live in the main_window_*.cpp files, one group of workflows per file.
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

    // The state the workflows share, in the order of construction.
    bool quiet_launch = false;
    std::optional<std::int64_t> launcher_pid;
    QIcon app_icon;
    config::Settings settings;
    std::unique_ptr<Events> events;
    std::unique_ptr<UpdateEvents> update_events;
    std::unique_ptr<MonitoringStartEvents> monitoring_start_events;
    std::optional<UpdateInfo> pending_update;
    bool update_busy = false;
    bool monitoring_start_in_progress = false;
    std::string monitoring_start_stage;
    int exit_code = APP_EXIT_OK;
    // Declared before the engine, which borrows the clients.
    // Insertions only through _drive_client, which serialises them with the
    // monitoring-start worker; lookups on the GUI thread may read it directly.
    std::map<std::string, std::unique_ptr<AccountClient>> drive_clients;
    std::shared_ptr<SyncDatabase> database;
    std::unique_ptr<SyncEngine> engine;
    std::optional<std::string> picker_account_id;
    bool _allow_exit = false;
    // The monitoring-start worker; joined before anything it touches goes away.
    std::thread monitoring_start_thread;

    QTimer* timer = nullptr;
    QSystemTrayIcon* tray = nullptr;
    QAction* tray_update = nullptr;
    QAction* tray_start = nullptr;
    QAction* tray_stop = nullptr;

    // Widgets that the workflows read or change.
    QPushButton* website_button = nullptr;
    QPushButton* update_button = nullptr;
    QComboBox* account_selector = nullptr;
    QLabel* account_status_label = nullptr;
    QPushButton* add_account_button = nullptr;
    QPushButton* reconnect_button = nullptr;
    QPushButton* disconnect_button = nullptr;
    QPushButton* remove_account_button = nullptr;
    QLabel* destination_label = nullptr;
    QPushButton* destination_button = nullptr;
    QPushButton* create_destination_button = nullptr;
    QTableWidget* source_table = nullptr;
    QLabel* mapping_detail_local = nullptr;
    QLabel* mapping_detail_root = nullptr;
    QLabel* mapping_detail_subfolder = nullptr;
    QLabel* mapping_detail_target = nullptr;
    QPushButton* add_source_button = nullptr;
    QPushButton* edit_source_button = nullptr;
    QPushButton* remove_source_button = nullptr;
    QCheckBox* startup_checkbox = nullptr;
    QCheckBox* quiet_checkbox = nullptr;
    QCheckBox* auto_update_checkbox = nullptr;
    QCheckBox* existing_checkbox = nullptr;
    QLabel* monitoring_progress_label = nullptr;
    QLabel* status_label = nullptr;
    QPushButton* retry_button = nullptr;
    QPushButton* stop_button = nullptr;
    QPushButton* start_button = nullptr;
    QPushButton* exit_button = nullptr;
    QTextEdit* log = nullptr;

    Dialogs& dialogs() { return *dialogs_; }
    // Message boxes belong to the window. Only the exit question and the update
    // prompts use this: the window while it is visible, else no parent.
    QWidget* dialog_parent();

    // The inputs of refresh_status, read from the owners' current state.
    StatusInputs status_inputs();
    // Sizes the window for a given work area (nothing: no screen).
    void _apply_window_size_for(std::optional<QSize> available);

    void add_error(const std::string& context, const std::exception& error);

    // Accounts: the account's client, made once on first use (any thread).
    AccountClient& _drive_client(const std::string& account_id);
    config::AccountSettings* _current_account();
    void _set_active_account(const std::string& account_id);
    // False, after telling the user why, while monitoring runs or is being prepared.
    bool _ensure_not_running(const std::string& detail);

    // Folder mappings.
    static std::string _drive_path_for(const config::SourceEntry& entry);
    static std::string _full_drive_target_for(const config::AccountSettings& account,
                                              const config::SourceEntry& entry);
    static QTableWidgetItem* _mapping_cell(const std::string& text);
    static QLabel* _mapping_detail_label();
    void _clear_mapping_details();

    // Monitoring. Gathers the sources from the window's settings (GUI thread);
    // throws UsageError when monitoring cannot start.
    std::vector<MonitoringSource> _collect_monitoring_sources(bool refresh_ui = true);
    void _set_monitoring_start_stage(const std::string& stage);
    void _enable_continuous_sync_defaults_after_first_success();
    // Ends a monitoring start in progress for good (exit, reset): stops it,
    // waits for its thread, and makes sure it writes no file afterwards.
    void _cancel_monitoring_start();

public slots:
    // Startup, shutdown.
    void show_normal();
    void exit_app();
    // The desktop session ends: stop and exit with APP_EXIT_OK without asking.
    void end_session();

    // Status and activity.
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

    // Monitoring.
    void start_monitoring();
    void stop_monitoring();
    void _handle_monitoring_start_stage(const std::string& stage);
    void _handle_monitoring_start_finished(const std::string& failed_stage,
                                           const std::string& error);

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
    void _handle_update_check_finished(bool interactive, const std::optional<UpdateInfo>& update,
                                       const std::string& error);
    void _handle_update_download_finished(const UpdateInfo& update,
                                          const std::optional<std::string>& installer_path,
                                          const std::string& error);

    // Maintenance.
    void export_support_bundle();
    void reset_local_data();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void _build_ui();
    void _apply_initial_window_size();
    void _build_tray();
    std::string _timestamp() const;
    void _write_activity_log(const std::string& entry);
    bool _ready_to_auto_start();
    void _schedule_auto_update_check();
    void _stop_background_work();
    std::vector<MonitoringSource> _collect_monitoring_sources_from(config::Settings& record,
                                                                   bool refresh_ui,
                                                                   std::stop_token stop);
    void _run_monitoring_start_worker();
    void _save_monitoring_start_record();
    void _adopt_monitoring_start_record();

    std::unique_ptr<Dialogs> dialogs_;
    AccountClientFactory client_factory_;
    std::mutex drive_clients_mutex_;
    // The monitoring-start worker's own copy of the settings: it gathers from
    // and saves this copy, so the GUI thread's record is never written off
    // the GUI thread; the GUI thread takes the changes over once the worker
    // has ended. `monitoring_start_saved_` is the copy as last saved.
    config::Settings monitoring_start_record_;
    std::optional<config::Settings> monitoring_start_saved_;
    std::stop_source monitoring_start_stop_;
    // Set under the settings lock when the program is done with its files;
    // the worker checks it under the same lock before each save.
    bool monitoring_start_abandoned_ = false;
    // Remembered so a failing status query is logged once, not every second.
    std::string last_status_error_;
};

}  // namespace corvane::app
