/*
 * Joins the settings, the sync database, the engine and the workflows into the program's main
 * window. User actions pass through thin forwarding methods to a workflow, which reaches back
 * through WindowShell, or through MaintenanceHost for the support bundle and the reset. Other
 * threads report by emitting Events::message, which Qt delivers to add_message on the window's
 * thread. Construction depends on its order: settings, database, engine, widgets, workflows. An
 * exit runs from _end_program into closeEvent, which stops the background work and then posts the
 * end of the event loop.
 */
#include "app/main_window.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QSignalBlocker>
#include <QSystemTrayIcon>
#include <QTextEdit>
#include <QTimer>
#include <filesystem>
#include <stdexcept>

#include "app/desktop_words.h"
#include "app/field_name.h"
#include "app/icons.h"
#include "app/qt_text.h"
#include "app/queue_count_reader.h"
#include "app/upload_queue_window.h"
#include "app/workflows/accounts.h"
#include "app/workflows/destination.h"
#include "app/workflows/help.h"
#include "app/workflows/maintenance.h"
#include "app/workflows/mappings.h"
#include "app/workflows/monitoring.h"
#include "app/workflows/preferences.h"
#include "app/workflows/shell.h"
#include "app/workflows/updates.h"
#include "core/base/atomic_file.h"
#include "core/install/autostart.h"
#include "core/install/meta.h"
#include "core/net/refusal_report.h"
#include "platform/utf8_path.h"

namespace corvane::app {

// What the workflows see of the window.
class MainWindow::WindowShell final : public Shell {
public:
    explicit WindowShell(MainWindow& window) : window_(window) {}

    QWidget* window() override { return &window_; }
    QWidget* dialog_parent() override { return window_.dialog_parent(); }
    Dialogs& dialogs() override { return *window_.dialogs_; }
    config::Settings& settings() override { return window_.settings_; }
    bool save_settings() override { return window_._save_settings(); }
    void add_message(const std::string& text) override { window_.add_message(text); }
    void add_error(const std::string& context, const std::exception& error) override {
        window_.add_error(context, error);
    }
    AccountClient& drive_client(const std::string& account_id) override {
        return window_._drive_client(account_id);
    }
    void forget_drive_client(const std::string& account_id) override {
        window_._forget_drive_client(account_id);
    }
    // Asks the engine rather than the window, so a workflow gets the database the engine works
    // with, also after reopen_database has replaced it.
    std::shared_ptr<SyncDatabase> database() override { return window_.engine_->database(); }
    bool ensure_not_running(const std::string& detail) override {
        return window_._ensure_not_running(detail);
    }
    bool sign_in_in_progress() override {
        // The shell is made before the accounts workflow, so accounts_ can still be null here;
        // that counts as no sign-in.
        return window_.accounts_ && window_.accounts_->sign_in_in_progress();
    }
    bool account_work_in_progress() override { return window_.account_work_in_progress(); }
    bool account_connecting(const std::string& account_id) override {
        return window_.accounts_ && window_.accounts_->connecting(account_id);
    }
    bool history_work_in_progress() override { return window_.history_work_in_progress(); }
    void refresh_status() override { window_.refresh_status(); }
    void refresh_accounts() override { window_.refresh_accounts(); }
    void refresh_selected_account_view() override { window_.refresh_selected_account_view(); }
    void notify(const std::string& title, const std::string& text) override {
        window_.dialogs_->notify(window_.tray_, to_qstring(title), to_qstring(text));
    }
    void schedule_auto_update_check() override { window_.updates_->_schedule_auto_update_check(); }
    void stop_picker() override { window_.destination_->stop_picker(); }
    void stop_engine() override {
        // An engine that is not running is left alone here, while MaintenanceHost::stop_engine
        // calls stop in either case.
        if (window_.engine_->running()) {
            window_.engine_->stop();
        }
    }
    std::optional<std::int64_t> launcher_pid() override { return window_.launcher_pid_; }
    void set_exit_code(int code) override { window_.set_exit_code(code); }
    // No code is passed, so the one given earlier through set_exit_code stays in force.
    void close_for_exit() override { window_._end_program(std::nullopt); }

private:
    MainWindow& window_;
};

// What the support bundle reads and the reset takes down.
class MainWindow::MaintenanceHost final : public MaintenanceWorkflow::Window {
public:
    explicit MaintenanceHost(MainWindow& window) : window_(window) {}

    bool drive_client_connected(const std::string& account_id) override {
        // A lookup on the GUI thread; a client not made yet holds no session.
        const auto found = window_.drive_clients_.find(account_id);
        return found != window_.drive_clients_.end() && found->second && found->second->connected();
    }
    long long queued_upload_count() override {
        // The count the status shows: a read here could wait for the
        // database behind another thread's long step.
        const QueueCountReader& reader = *window_.queue_counts_;
        // A failed count is thrown, so the caller cannot mistake it for an empty queue.
        if (!reader.error().empty()) throw std::runtime_error(reader.error());
        return reader.counts().pending;
    }
    bool monitoring_running() override { return window_.engine_->running(); }
    QString activity_view_text() override {
        return window_.log_ != nullptr ? window_.log_->toPlainText() : QString();
    }

    bool refresh_timer_active() override {
        return window_.timer_ != nullptr && window_.timer_->isActive();
    }
    void stop_refresh_timer() override {
        if (window_.timer_ != nullptr) window_.timer_->stop();
    }
    void start_refresh_timer() override {
        // The same interval in milliseconds as in the constructor, so the status goes on
        // refreshing once a second.
        if (window_.timer_ != nullptr) window_.timer_->start(1000);
    }
    // Narrower than _stop_background_work: the refresh timer and the engine have calls of their
    // own in this class, and the export is not cancelled, because the maintenance workflow itself
    // is the caller's side.
    void cancel_background_work() override {
        // The queue window's reads hold the database file open while they run.
        if (window_.queue_window_) window_.queue_window_->stop();
        window_.queue_counts_->cancel();
        window_.monitoring_->end_background_work();
        window_.accounts_->cancel_background_work();
        window_.destination_->cancel_background_work();
        window_.mappings_->end_background_work();
        window_.updates_->stop_background_work();
    }
    void stop_engine() override { window_.engine_->stop(); }
    void remove_sign_in_start() override {
        // The start entry is changed first; if that throws, the box is not touched and keeps its
        // state.
        autostart::set_enabled(false);
        // The box follows without calling the preference handler again.
        const QSignalBlocker blocker(window_.startup_checkbox_);
        window_.startup_checkbox_->setChecked(false);
    }
    void close_database() override { window_.database_->close(); }
    void clear_app_data() override { config::clear_app_data(); }
    void pause_local_writes(bool paused) override { window_.local_writes_paused_ = paused; }
    void disconnect_drive_clients() override {
        // The lock is held for the whole loop, so _drive_client and _forget_drive_client wait and
        // cannot change the map while it is being walked.
        std::lock_guard lock(window_.drive_clients_mutex_);
        // One failing client does not keep the rest connected. If the second and third of four
        // fail, the fourth is still disconnected, and then the second one's message is thrown; the
        // third one's is dropped.
        std::optional<std::runtime_error> first_failure;
        for (auto& [id, client] : window_.drive_clients_) {
            if (!client) continue;
            try {
                client->disconnect();
            } catch (const std::exception& error) {
                if (!first_failure) first_failure.emplace(error.what());
            }
        }
        if (first_failure) throw *first_failure;
    }
    void reopen_database(const std::string& legacy_account_id) override {
        // The old database is closed before the same path is opened again. The engine gets a copy
        // of the new pointer and the window takes over the local one, so both share one database.
        window_.database_->close();
        auto database = std::make_shared<SyncDatabase>(config::database_path(), legacy_account_id);
        window_.engine_->set_database(database);
        window_.database_ = std::move(database);
    }
    void end_program() override { window_._end_program(APP_EXIT_OK); }

private:
    MainWindow& window_;
};

// A null dialogs or an empty client_factory selects the real Qt boxes and the real Drive client.
// Exceptions that are not caught in here leave the constructor, and main answers them with a box
// and an exit code.
MainWindow::MainWindow(bool quiet_launch, std::optional<std::int64_t> launcher_pid,
                       std::unique_ptr<Dialogs> dialogs, AccountClientFactory client_factory)
    : QMainWindow(nullptr),
      quiet_launch_(quiet_launch),
      dialogs_(dialogs ? std::move(dialogs) : std::make_unique<QtDialogs>()),
      client_factory_(client_factory ? std::move(client_factory) : &make_drive_account_client) {
    // Zero and negative process ids count as no launcher, so launcher_pid_ stays empty for them.
    if (launcher_pid && *launcher_pid > 0) {
        launcher_pid_ = launcher_pid;
    }

    app_icon_ = load_app_icon();
    setWindowTitle(to_qstring(meta::APP_NAME) + QStringLiteral(" | ") +
                   to_qstring(meta::COMPANY_NAME));
    if (!app_icon_.isNull()) {
        setWindowIcon(app_icon_);
    }

    // The error_code overload makes a failed check answer false instead of throwing out of the
    // constructor.
    std::error_code exists_error;
    const bool had_settings_file =
        std::filesystem::exists(platform::path_from_utf8(config::config_path()), exists_error);
    auto loaded = config::load_settings();
    settings_ = std::move(loaded.settings);
    // A failure is only noted here and does not stop the start; it becomes a message further down,
    // once the widgets have been built.
    std::optional<std::string> save_failure;
    if (!had_settings_file || loaded.migrated) {
        // A first start writes the file; a migrated account keeps its new id,
        // which the database migration below uses.
        try {
            config::save_settings(settings_);
        } catch (const std::exception& error) {
            save_failure = error.what();
        }
    }
    // The id is read after a migrated account has received its new one, so the database and the
    // settings agree on it. Without an account the fixed name stands in.
    const std::string legacy_account_id =
        settings_.accounts.empty() ? std::string("legacy-account") : settings_.accounts.front().id;

    // Made before the refusal reporter and the engine, since both capture a plain pointer to it
    // and must not outlive it.
    events_ = std::make_unique<Events>();
    // The emitting thread may be a worker. With Qt's default connection type the call is then
    // queued to the window's thread, so add_message does not run on the worker.
    connect(events_.get(), &Events::message, this, &MainWindow::add_message);

    // Damaged files are kept aside and replaced, so one bad file never stops
    // every start; the user hears of it below.
    std::vector<std::string> startup_errors;
    if (loaded.unreadable) {
        startup_errors.push_back("Settings could not be read: " + loaded.unreadable->reason +
                                 ". The file was kept and will be saved aside as " +
                                 loaded.unreadable->aside_name + " at the next save.");
    }
    std::vector<std::string> account_ids;
    for (const auto& account : settings_.accounts) account_ids.push_back(account.id);
    auto opened = SyncDatabase::open_or_replace_damaged(config::database_path(), legacy_account_id,
                                                        account_ids);
    database_ = std::move(opened.database);
    if (opened.damaged) {
        startup_errors.push_back(
            "The sync database could not be read: " + opened.damaged->reason +
            ". The file was kept as " + opened.damaged->aside_name +
            " and a new database was started. Until the existing files have been checked again, "
            "a file that Google Drive already holds is updated there, not uploaded a second "
            "time.");
    }
    Events* bridge = events_.get();
    // The sign-in's and the picker's servers report a refused connection from their threads.
    net::set_refusal_reporter([bridge](const std::string& text) { emit bridge->message(text); });
    engine_ = std::make_unique<SyncEngine>(
        database_, [bridge](const std::string& text) { emit bridge->message(text); });
    queue_counts_ = std::make_unique<QueueCountReader>(this, [this] { _show_status(); });

    // The workflows receive the widgets when they are constructed, so the widgets have to be built
    // first.
    _build_ui();
    _make_workflows();
    _apply_initial_window_size();
    _build_tray();

    add_message(quiet_launch_ ? "Application started quietly" : "Application opened");
    if (save_failure) {
        add_message("ERROR | Could not save settings: " + *save_failure);
    }
    for (const auto& error : startup_errors) add_message("ERROR | " + error);

    // The saved sign-ins are restored on a thread of their own, so the
    // window (or the tray icon) is there at once; the automatic start of
    // monitoring follows the restore.
    accounts_->restore_saved_connections([this] { monitoring_->resume_after_start_up(); });
    refresh_accounts();
    refresh_selected_account_view();
    refresh_status();

    // The window is the timer's parent and deletes it, so the destructor only has to stop it.
    timer_ = new QTimer(this);
    name_field(timer_, "timer");
    connect(timer_, &QTimer::timeout, this, &MainWindow::refresh_status);
    timer_->start(1000);

    updates_->_schedule_auto_update_check();

    if (!startup_errors.empty()) {
        // Once the event loop runs, so a session end can still reach the window.
        QString text;
        for (const auto& error : startup_errors) {
            if (!text.isEmpty()) text += QStringLiteral("\n\n");
            text += to_qstring(error);
        }
        // The text is captured by copy because startup_errors is gone by the time this runs. With
        // the window as context, Qt drops the call if the window is destroyed first. show_normal
        // brings the window up even after a quiet launch, so the warning has a visible parent.
        QTimer::singleShot(0, this, [this, text] {
            show_normal();
            dialogs_->warning(this, to_qstring(meta::APP_NAME), text);
        });
    }
}

// After a normal exit closeEvent has already made these stop calls, so each one has to bear being
// repeated. They are made again here for a window destroyed without closing, and the null checks
// allow for parts that were not made.
MainWindow::~MainWindow() {
    // Nothing may run on behalf of the window once its parts are gone.
    net::set_refusal_reporter({});
    if (queue_window_) {
        queue_window_->stop();
    }
    if (monitoring_) {
        monitoring_->end_background_work();
    }
    if (accounts_) {
        accounts_->cancel_background_work();
    }
    if (destination_) {
        destination_->cancel_background_work();
    }
    if (mappings_) {
        mappings_->end_background_work();
    }
    if (maintenance_) {
        maintenance_->cancel_export();
    }
    if (timer_ != nullptr) {
        timer_->stop();
    }
    if (queue_counts_) {
        queue_counts_->cancel();
    }
    try {
        if (engine_) {
            engine_->stop();
        }
    } catch (...) {
        // The engine's own destructor stops it again.
    }
    // The workflows go first, then the engine, then the clients and the
    // database it uses.
    monitoring_.reset();
    help_.reset();
    maintenance_.reset();
    updates_.reset();
    preferences_.reset();
    destination_.reset();
    mappings_.reset();
    accounts_.reset();
    engine_.reset();
}

// shell_ comes first because every workflow is constructed with it, and maintenance_host_ has to
// exist before maintenance_. The startup and quiet boxes go to both the preferences and the
// monitoring workflow, so a change to either box concerns both.
void MainWindow::_make_workflows() {
    shell_ = std::make_unique<WindowShell>(*this);
    accounts_ = std::make_unique<AccountsWorkflow>(*shell_, account_selector_);
    mappings_ = std::make_unique<MappingsWorkflow>(
        *shell_, MappingsWorkflow::Widgets{source_table_, account_status_label_, destination_label_,
                                           mapping_detail_local_, mapping_detail_root_,
                                           mapping_detail_subfolder_, mapping_detail_target_,
                                           open_in_drive_link_});
    destination_ = std::make_unique<DestinationWorkflow>(*shell_);
    preferences_ = std::make_unique<PreferencesWorkflow>(
        *shell_, PreferencesWorkflow::Widgets{startup_checkbox_, quiet_checkbox_,
                                              auto_update_checkbox_, existing_checkbox_});
    updates_ = std::make_unique<UpdatesWorkflow>(*shell_);
    maintenance_host_ = std::make_unique<MaintenanceHost>(*this);
    maintenance_ = std::make_unique<MaintenanceWorkflow>(*shell_, *maintenance_host_);
    help_ = std::make_unique<HelpWorkflow>(*shell_);
    monitoring_ = std::make_unique<MonitoringWorkflow>(
        *shell_, *engine_, this,
        MonitoringWorkflow::Widgets{monitoring_progress_label_, startup_checkbox_,
                                    quiet_checkbox_});
}

// This and the queries below answer no while their workflow is null, so they can be asked before
// _make_workflows has run.
bool MainWindow::monitoring_start_in_progress() const {
    return monitoring_ && monitoring_->monitoring_start_in_progress();
}

// Work on the destination counts as account work too, so a caller waiting for the accounts also
// waits for the destination workflow.
bool MainWindow::account_work_in_progress() const {
    return (accounts_ && accounts_->busy()) || (destination_ && destination_->busy());
}

bool MainWindow::history_work_in_progress() const {
    return mappings_ && mappings_->busy();
}

// Covers work that begins and ends, such as a start, a stop, an export or an update. Monitoring
// that is simply running does not count; ask the engine for that.
bool MainWindow::work_in_progress() const {
    return account_work_in_progress() || history_work_in_progress() ||
           monitoring_start_in_progress() || (monitoring_ && monitoring_->stopping()) ||
           (maintenance_ && maintenance_->export_in_progress()) ||
           (updates_ && updates_->update_busy());
}

// The result is a reference, so the empty answer needs a static string that outlives the call.
const std::string& MainWindow::monitoring_start_stage() const {
    static const std::string none;
    return monitoring_ ? monitoring_->monitoring_start_stage() : none;
}

// False means nothing new was written, but settings_ still holds the changed values; a caller that
// wants the old ones back has to restore them itself. A paused save returns false without any
// message, while a failed one is reported and remembered in settings_save_problem_.
bool MainWindow::_save_settings() {
    if (local_writes_paused_) {
        // The reset has removed the folder; nothing is saved after it.
        return false;
    }
    try {
        config::save_settings(settings_);
        settings_save_problem_.clear();
        return true;
    } catch (const FileWriteError& error) {
        // The file keeps its earlier content; the status says so until a
        // save succeeds.
        settings_save_problem_ = "Settings not saved: " + error.reason();
        add_error("Could not save settings", error);
        return false;
    } catch (const std::exception& error) {
        settings_save_problem_ = "Settings not saved";
        add_error("Could not save settings", error);
        return false;
    }
}

// Returns the account's client and makes it on first use. The reference stays usable after
// _forget_drive_client until the retired clients are cleared, because the object is moved aside
// and not destroyed at once.
AccountClient& MainWindow::_drive_client(const std::string& account_id) {
    // The monitoring-start worker calls this too; one client per account, ever.
    // A lookup only reads the map, so the GUI thread's unlocked lookups stay
    // safe while the worker finds the clients that start_monitoring made.
    std::lock_guard lock(drive_clients_mutex_);
    const auto found = drive_clients_.find(account_id);
    if (found != drive_clients_.end() && found->second) {
        return *found->second;
    }
    // Made with the lock held, so a second caller for the same account waits and then finds this
    // client instead of making another.
    auto client = client_factory_(account_id);
    // Thrown before the map is touched, so a failed attempt leaves no new entry and the next call
    // tries again.
    if (!client) {
        throw std::runtime_error("The Google Drive connection could not be prepared.");
    }
    // Adds the entry, or fills one that exists but is empty.
    auto& slot = drive_clients_[account_id];
    slot = std::move(client);
    return *slot;
}

// Takes the client out of the map, so the next _drive_client call for this id makes a new one. The
// old object is parked because a worker may still be using a reference to it.
void MainWindow::_forget_drive_client(const std::string& account_id) {
    std::lock_guard lock(drive_clients_mutex_);
    const auto found = drive_clients_.find(account_id);
    if (found != drive_clients_.end()) {
        retired_drive_clients_.push_back(std::move(found->second));
        drive_clients_.erase(found);
    }
    // A worker kept past a stop still borrows its run's clients.
    if (!engine_->workers_alive()) {
        retired_drive_clients_.clear();
    }
}

// Returns true when the setup may be changed; otherwise it has already told the user why not. The
// order of the checks picks the message: during a stop or a start the user is asked to wait, even
// if the engine also reports that it is running. The caller's detail text appears only in the last
// case.
bool MainWindow::_ensure_not_running(const std::string& detail) {
    if (monitoring_ && monitoring_->stopping()) {
        dialogs_->information(this, QStringLiteral("Monitoring is stopping"),
                              QStringLiteral("Please wait a moment for monitoring to stop before "
                                             "changing this setup."));
        return false;
    }
    if (monitoring_start_in_progress()) {
        dialogs_->information(this, QStringLiteral("Monitoring is being prepared"),
                              QStringLiteral("Please wait for the current monitoring checks to "
                                             "finish before changing this setup."));
        return false;
    }
    if (engine_ && engine_->running()) {
        dialogs_->information(this, QStringLiteral("Stop monitoring first"), to_qstring(detail));
        return false;
    }
    return true;
}

// Each control's handler is its workflow's.
void MainWindow::restore_saved_connections() {
    // No follow-up is passed, so unlike the restore in the constructor this one does not go on to
    // resume monitoring.
    accounts_->restore_saved_connections();
}
void MainWindow::refresh_accounts() {
    accounts_->refresh_accounts();
}
void MainWindow::change_active_account(int index) {
    accounts_->change_active_account(index);
}
void MainWindow::add_account() {
    accounts_->add_account();
}
void MainWindow::reconnect_account() {
    accounts_->reconnect_account();
}
void MainWindow::disconnect_drive() {
    accounts_->disconnect_drive();
}
void MainWindow::remove_account() {
    accounts_->remove_account();
}
void MainWindow::refresh_selected_account_view() {
    mappings_->refresh_selected_account_view();
}
void MainWindow::refresh_mapping_details() {
    mappings_->refresh_mapping_details();
}
void MainWindow::add_source() {
    mappings_->add_source();
}
void MainWindow::edit_source() {
    mappings_->edit_source();
}
void MainWindow::remove_source() {
    mappings_->remove_source();
}
void MainWindow::choose_destination() {
    destination_->choose_destination();
}
void MainWindow::create_destination() {
    destination_->create_destination();
}
void MainWindow::open_in_drive() {
    destination_->open_in_drive();
}
void MainWindow::start_monitoring() {
    monitoring_->start_monitoring();
}
void MainWindow::stop_monitoring() {
    monitoring_->stop_monitoring();
}
void MainWindow::change_autostart(bool enabled) {
    preferences_->change_autostart(enabled);
}
void MainWindow::change_quiet_setting(bool enabled) {
    preferences_->change_quiet_setting(enabled);
}
void MainWindow::change_auto_update_setting(bool enabled) {
    preferences_->change_auto_update_setting(enabled);
}
void MainWindow::change_existing_setting(bool enabled) {
    preferences_->change_existing_setting(enabled);
}
void MainWindow::show_quick_start() {
    help_->show_quick_start();
}
void MainWindow::open_product_page() {
    help_->open_product_page();
}
void MainWindow::check_for_updates(bool interactive) {
    updates_->check_for_updates(interactive);
}
void MainWindow::export_support_bundle() {
    maintenance_->export_support_bundle();
}
void MainWindow::reset_local_data() {
    maintenance_->reset_local_data();
}

QWidget* MainWindow::dialog_parent() {
    // While the window is hidden in the tray, a box gets no parent and stands on its own instead
    // of depending on an invisible window.
    return isVisible() ? this : nullptr;
}

void MainWindow::show_normal() {
    // Clears just these three flags and keeps the others. The window can be hidden, minimised or
    // behind others when this is called, so it is shown first and then raised and activated.
    setWindowState(
        (windowState() & ~(Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen)));
    showNormal();
    raise();
    activateWindow();
}

void MainWindow::exit_app() {
    const QString title = QStringLiteral("Exit ") + to_qstring(meta::APP_NAME) + QLatin1Char('?');
    const QString text =
        QStringLiteral(
            "This will stop monitoring and close the app.\n\n"
            "It will not uninstall anything, and it will not delete your local folders or Google "
            "Drive files.\n\nIf ") +
        to_qstring(words::SYSTEM) +
        QStringLiteral(
            " startup is enabled, the app can open again the next time you sign in.\n\n"
            "Do you want to exit now?");
    QMessageBox::StandardButton answer = QMessageBox::Cancel;
    try {
        // Cancel is the default button, so pressing Enter by habit does not end the program.
        answer = dialogs_->question(dialog_parent(), title, text,
                                    QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Cancel);
    } catch (const std::exception& error) {
        add_error("Exit failed", error);
        return;
    }
    // Any answer other than Yes leaves the program running.
    if (answer != QMessageBox::Yes) {
        return;
    }
    _end_program(APP_EXIT_OK);
}

// Asks nothing, unlike exit_app, because main calls this when the session is ending. If
// _allow_exit_ is already set, no code is passed and exit_code_ stays as it was; otherwise it
// becomes APP_EXIT_OK.
void MainWindow::end_session() {
    // An exit already under way (the update hand-over) keeps its code.
    _end_program(_allow_exit_ ? std::nullopt : std::optional<int>(APP_EXIT_OK));
}

// An empty exit_code means that exit_code_ keeps its present value.
void MainWindow::_end_program(std::optional<int> exit_code) {
    // The one way out: "Exit app", the end of a reset, the update hand-over
    // and the session's end all come here; closeEvent then ends the work in
    // progress and the event loop.
    if (exit_code) {
        exit_code_ = *exit_code;
    }
    if (tray_ != nullptr) {
        tray_->hide();
    }
    // Has to be set before close(), which calls closeEvent before it returns; with the flag still
    // false the window would only hide. Qt sends the close event to a hidden window too, so this
    // also works from the tray.
    _allow_exit_ = true;
    close();
}

// Expects a fully constructed window: only the queue window and the timer are checked for null.
// The engine is stopped last, after the workflows that could still start or use it have ended
// their work.
void MainWindow::_stop_background_work() {
    // A start in progress ends here, before the files it would write are let
    // go; a stop in progress ends and keeps its outcome.
    if (queue_window_) {
        queue_window_->stop();
    }
    monitoring_->end_background_work();
    // So does the work of the accounts, the destination and the export; a
    // mapping's history clear ends and keeps its outcome.
    accounts_->cancel_background_work();
    destination_->cancel_background_work();
    mappings_->end_background_work();
    maintenance_->cancel_export();
    if (timer_ != nullptr) {
        timer_->stop();
    }
    queue_counts_->cancel();
    // An update check or download in progress ends here; its result is dropped.
    updates_->stop_background_work();
    try {
        // A failure is reported but not passed on, so closeEvent still reaches the exit.
        engine_->stop();
    } catch (const std::exception& error) {
        add_error("Stopping monitoring failed", error);
    }
}

// Without _allow_exit_ closing only hides the window. The program lives on because main has turned
// off quitting on the last closed window. With it, the background work is stopped before the event
// is accepted.
void MainWindow::closeEvent(QCloseEvent* event) {
    if (!_allow_exit_) {
        event->ignore();
        hide();
        dialogs_->notify(tray_, to_qstring(meta::APP_NAME),
                         QStringLiteral("The window is closed, but the app is still running in "
                                        "the background. Use Exit app to fully stop it."));
        return;
    }
    _stop_background_work();
    {
        // A settings save in progress on another thread finishes first.
        const auto settings_lock = config::lock_settings();
    }
    event->accept();
    const int code = exit_code_;
    // Posted instead of called directly, so the close event is finished before the loop ends. The
    // code is captured by value and the context is the application, so the call does not depend on
    // the window. It becomes the result of exec() in main, which is the process's exit code.
    QTimer::singleShot(0, qApp, [code] { QCoreApplication::exit(code); });
}

}  // namespace corvane::app
