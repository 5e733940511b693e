#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTableWidget>

#include "app/icons.h"
#include "app/main_window.h"
#include "app/qt_text.h"
#include "app/status_view.h"
#include "app/theme.h"
#include "core/meta.h"

namespace corvane::app {

void MainWindow::_build_tray() {
    tray = new QSystemTrayIcon(status_icon(app_icon, STOPPED_BADGE_COLOR), this);
    tray->setToolTip(to_qstring(meta::APP_NAME) + QStringLiteral(" by ") +
                     to_qstring(meta::COMPANY_NAME) + QStringLiteral(": stopped"));

    auto* menu = new QMenu(this);
    connect(menu->addAction(QStringLiteral("Open")), &QAction::triggered, this,
            &MainWindow::show_normal);
    connect(menu->addAction(QStringLiteral("Quick start guide")), &QAction::triggered, this,
            &MainWindow::show_quick_start);
    connect(menu->addAction(QStringLiteral("Official website")), &QAction::triggered, this,
            &MainWindow::open_product_page);
    tray_update = menu->addAction(QStringLiteral("Check for updates"));
    connect(tray_update, &QAction::triggered, this, [this] { check_for_updates(true); });
    tray_start = menu->addAction(QStringLiteral("Start monitoring"));
    connect(tray_start, &QAction::triggered, this, &MainWindow::start_monitoring);
    tray_stop = menu->addAction(QStringLiteral("Stop monitoring"));
    connect(tray_stop, &QAction::triggered, this, &MainWindow::stop_monitoring);
    connect(menu->addAction(QStringLiteral("Retry queued uploads")), &QAction::triggered, this,
            [this] {
                try {
                    engine->retry_now();
                } catch (const std::exception& error) {
                    add_error("Retry failed", error);
                }
            });
    connect(menu->addAction(QStringLiteral("Export support bundle")), &QAction::triggered, this,
            &MainWindow::export_support_bundle);
    connect(menu->addAction(QStringLiteral("Reset local data")), &QAction::triggered, this,
            &MainWindow::reset_local_data);
    connect(menu->addAction(QStringLiteral("Exit app")), &QAction::triggered, this,
            &MainWindow::exit_app);
    tray->setContextMenu(menu);

    connect(tray, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger) {
                    show_normal();
                }
            });
    tray->show();
}

StatusInputs MainWindow::status_inputs() {
    StatusInputs in;
    in.running = engine && engine->running();
    in.preparing = monitoring_start_in_progress;
    in.stage = monitoring_start_stage;
    try {
        in.queued = database ? database->pending_count() : 0;
        last_status_error_.clear();
    } catch (const std::exception& error) {
        // Shown as nothing queued; logged once rather than every second.
        in.queued = 0;
        if (last_status_error_ != error.what()) {
            last_status_error_ = error.what();
            add_error("Reading the upload queue failed", error);
        }
    }
    for (const auto& account : settings.accounts) {
        if (!account.source_folders.empty()) {
            ++in.configured;
        }
    }
    const config::AccountSettings* current = config::active_account(settings);
    in.has_account = current != nullptr;
    if (current != nullptr) {
        const auto client = drive_clients.find(current->id);
        in.connected =
            client != drive_clients.end() && client->second && client->second->connected();
    }
    in.has_selection = source_table != nullptr && source_table->currentRow() >= 0;
    in.update_busy = update_busy;
    if (pending_update) {
        in.pending_version = pending_update->version;
    }
    return in;
}

void MainWindow::refresh_status() {
    try {
        const StatusView view = compute_status_view(status_inputs());

        status_label->setText(to_qstring(view.status_text));
        status_label->setStyleSheet(status_label_stylesheet(view.green_pill));

        start_button->setEnabled(view.start_enabled);
        tray_start->setEnabled(view.start_enabled);
        stop_button->setEnabled(view.stop_enabled);
        tray_stop->setEnabled(view.stop_enabled);
        retry_button->setEnabled(view.retry_enabled);
        account_selector->setEnabled(view.account_selector_enabled);
        for (QCheckBox* box :
             {startup_checkbox, quiet_checkbox, auto_update_checkbox, existing_checkbox}) {
            box->setEnabled(view.preferences_enabled);
        }
        add_account_button->setEnabled(view.add_account_enabled);
        for (QPushButton* button : {reconnect_button, remove_account_button, add_source_button}) {
            button->setEnabled(view.account_actions_enabled);
        }
        for (QPushButton* button :
             {disconnect_button, destination_button, create_destination_button}) {
            button->setEnabled(view.connected_actions_enabled);
        }
        edit_source_button->setEnabled(view.selection_actions_enabled);
        remove_source_button->setEnabled(view.selection_actions_enabled);
        update_button->setEnabled(view.update_enabled);
        tray_update->setEnabled(view.update_enabled);

        update_button->setText(to_qstring(view.update_button_text));
        tray_update->setText(to_qstring(view.tray_update_text));

        tray->setIcon(
            status_icon(app_icon, view.green_badge ? RUNNING_BADGE_COLOR : STOPPED_BADGE_COLOR));
        tray->setToolTip(to_qstring(view.tooltip));
    } catch (const std::exception& error) {
        add_error("Status refresh failed", error);
    }
}

}  // namespace corvane::app
