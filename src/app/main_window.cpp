#include "app/main_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QSystemTrayIcon>
#include <QTimer>
#include <filesystem>

#include "app/icons.h"
#include "app/qt_text.h"
#include "core/meta.h"
#include "platform/utf8_path.h"

namespace corvane::app {

MainWindow::MainWindow(bool quiet_launch_, std::optional<std::int64_t> launcher_pid_,
                       std::unique_ptr<Dialogs> dialogs, AccountClientFactory client_factory)
    : QMainWindow(nullptr),
      dialogs_(dialogs ? std::move(dialogs) : std::make_unique<QtDialogs>()),
      client_factory_(client_factory ? std::move(client_factory) : &make_drive_account_client) {
    quiet_launch = quiet_launch_;
    if (launcher_pid_ && *launcher_pid_ > 0) {
        launcher_pid = launcher_pid_;
    }

    app_icon = load_app_icon();
    setWindowTitle(to_qstring(meta::APP_NAME) + QStringLiteral(" | ") +
                   to_qstring(meta::COMPANY_NAME));
    if (!app_icon.isNull()) {
        setWindowIcon(app_icon);
    }

    std::error_code exists_error;
    const bool had_settings_file =
        std::filesystem::exists(platform::path_from_utf8(config::config_path()), exists_error);
    auto loaded = config::load_settings();
    settings = std::move(loaded.settings);
    std::optional<std::string> save_failure;
    if (!had_settings_file || loaded.migrated) {
        // A first start writes the file; a migrated account keeps its new id,
        // which the database migration below uses.
        try {
            config::save_settings(settings);
        } catch (const std::exception& error) {
            save_failure = error.what();
        }
    }
    const std::string legacy_account_id =
        settings.accounts.empty() ? std::string("legacy-account") : settings.accounts.front().id;

    events = std::make_unique<Events>();
    update_events = std::make_unique<UpdateEvents>();
    monitoring_start_events = std::make_unique<MonitoringStartEvents>();
    connect(events.get(), &Events::message, this, &MainWindow::add_message);
    connect(update_events.get(), &UpdateEvents::check_finished, this,
            &MainWindow::_handle_update_check_finished);
    connect(update_events.get(), &UpdateEvents::download_finished, this,
            &MainWindow::_handle_update_download_finished);
    connect(monitoring_start_events.get(), &MonitoringStartEvents::stage_changed, this,
            &MainWindow::_handle_monitoring_start_stage);
    connect(monitoring_start_events.get(), &MonitoringStartEvents::finished, this,
            &MainWindow::_handle_monitoring_start_finished);

    pending_update.reset();
    update_busy = false;
    monitoring_start_in_progress = false;
    monitoring_start_stage.clear();
    exit_code = APP_EXIT_OK;
    drive_clients.clear();

    database = std::make_shared<SyncDatabase>(config::database_path(), legacy_account_id);
    Events* bridge = events.get();
    engine = std::make_unique<SyncEngine>(
        database, [bridge](const std::string& text) { emit bridge->message(text); });

    picker_account_id.reset();
    _allow_exit = false;

    _build_ui();
    _apply_initial_window_size();
    _build_tray();

    add_message(quiet_launch ? "Application started quietly" : "Application opened");
    if (save_failure) {
        add_message("ERROR | Could not save settings: " + *save_failure);
    }

    restore_saved_connections();
    refresh_accounts();
    refresh_selected_account_view();
    refresh_status();

    timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &MainWindow::refresh_status);
    timer->start(1000);

    if (settings.monitoring_enabled) {
        if (_ready_to_auto_start()) {
            QTimer::singleShot(500, this, &MainWindow::start_monitoring);
        } else {
            add_message(
                "Monitoring did not auto-start because one or more saved accounts need "
                "attention.");
        }
    }
    _schedule_auto_update_check();
}

MainWindow::~MainWindow() {
    // Nothing may run on behalf of the window once its parts are gone.
    _cancel_monitoring_start();
    if (timer != nullptr) {
        timer->stop();
    }
    try {
        if (engine) {
            engine->stop();
        }
    } catch (...) {
        // The engine's own destructor stops it again.
    }
    // The engine goes before the clients and the database it uses.
    engine.reset();
}

QWidget* MainWindow::dialog_parent() {
    return isVisible() ? this : nullptr;
}

void MainWindow::show_normal() {
    setWindowState(
        (windowState() & ~(Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen)));
    showNormal();
    raise();
    activateWindow();
}

void MainWindow::exit_app() {
    const QString title = QStringLiteral("Exit ") + to_qstring(meta::APP_NAME) + QLatin1Char('?');
    const QString text = QStringLiteral(
        "This will stop monitoring and close the app.\n\n"
        "It will not uninstall anything, and it will not delete your local folders or Google "
        "Drive files.\n\n"
        "If Windows startup is enabled, the app can open again the next time you sign in.\n\n"
        "Do you want to exit now?");
    QMessageBox::StandardButton answer = QMessageBox::Cancel;
    try {
        answer = dialogs().question(dialog_parent(), title, text,
                                    QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Cancel);
    } catch (const std::exception& error) {
        add_error("Exit failed", error);
        return;
    }
    if (answer != QMessageBox::Yes) {
        return;
    }
    exit_code = APP_EXIT_OK;
    _allow_exit = true;
    close();
}

void MainWindow::end_session() {
    if (!_allow_exit) {
        exit_code = APP_EXIT_OK;
        _allow_exit = true;
    }
    close();
}

void MainWindow::_stop_background_work() {
    // A start in progress ends here, before the files it would write are let go.
    _cancel_monitoring_start();
    if (timer != nullptr) {
        timer->stop();
    }
    // The picker session is stopped here once the destination workflow owns one.
    picker_account_id.reset();
    try {
        engine->stop();
    } catch (const std::exception& error) {
        add_error("Stopping monitoring failed", error);
    }
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (!_allow_exit) {
        event->ignore();
        hide();
        if (tray != nullptr) {
            tray->showMessage(to_qstring(meta::APP_NAME),
                              QStringLiteral("The window is closed, but the app is still running "
                                             "in the background. Use Exit app to fully stop it."));
        }
        return;
    }
    _stop_background_work();
    {
        // A settings save in progress on another thread finishes first.
        const auto settings_lock = config::lock_settings();
    }
    event->accept();
    const int code = exit_code;
    QTimer::singleShot(0, qApp, [code] { QCoreApplication::exit(code); });
}

}  // namespace corvane::app
