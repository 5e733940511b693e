/*
 * Keeps the Google accounts, their Drive clients and the account selector in step with the
 * settings. Clients are reached through _drive_client, which makes one on first use and keeps it
 * in a shared map, so refresh_accounts asks the same client that restore_saved_connections signed
 * in. Selector items carry the account id as data, which change_active_account reads back and
 * stores. A changed setting is saved at once; when the save fails, the error is logged and the new
 * value stays in memory.
 */
#include <QComboBox>
#include <QSignalBlocker>

#include "app/main_window.h"
#include "app/qt_text.h"

namespace corvane::app {
namespace {

// A sign-in's label is worth keeping when it names the account.
bool is_real_label(const std::string& label, const std::string& current) {
    // The bare text "Connected" names nobody, and a label equal to the current one brings no
    // change: with "Work" stored, a sign-in that returns "Work" gives false and causes no save.
    return !label.empty() && label != "Connected" && label != current;
}

}  // namespace

AccountClient& MainWindow::_drive_client(const std::string& account_id) {
    // The monitoring-start worker calls this too; one client per account, ever.
    // A lookup only reads the map, so the GUI thread's unlocked lookups stay
    // safe while the worker finds the clients that start_monitoring made.
    std::lock_guard lock(drive_clients_mutex_);
    const auto found = drive_clients.find(account_id);
    if (found != drive_clients.end() && found->second) {
        return *found->second;
    }
    // Made while the lock is held, so a second caller for the same account waits and then finds
    // this client. If the factory throws or returns nothing, the map is left untouched and a later
    // call tries again.
    auto client = client_factory_(account_id);
    if (!client) {
        throw std::runtime_error("The Google Drive connection could not be prepared.");
    }
    auto& slot = drive_clients[account_id];
    slot = std::move(client);
    return *slot;
}

config::AccountSettings* MainWindow::_current_account() {
    return config::active_account(settings);
}

void MainWindow::_set_active_account(const std::string& account_id) {
    if (account_id == settings.active_account_id) {
        return;
    }
    settings.active_account_id = account_id;
    try {
        config::save_settings(settings);
    } catch (const std::exception& error) {
        add_error("Could not save settings", error);
    }
}

bool MainWindow::_ensure_not_running(const std::string& detail) {
    // Asked before the engine, which may already be running late in a start: telling the user to
    // stop monitoring would not help then, as stop_monitoring refuses until the start has
    // finished.
    if (monitoring_start_in_progress) {
        dialogs().information(this, QStringLiteral("Monitoring is being prepared"),
                              QStringLiteral("Please wait for the current monitoring checks to "
                                             "finish before changing this setup."));
        return false;
    }
    if (engine && engine->running()) {
        dialogs().information(this, QStringLiteral("Stop monitoring first"), to_qstring(detail));
        return false;
    }
    return true;
}

void MainWindow::restore_saved_connections() {
    bool changed = false;
    for (auto& account : settings.accounts) {
        try {
            const std::string label = _drive_client(account.id).connect_saved();
            if (is_real_label(label, account.label)) {
                account.label = label;
                changed = true;
            }
            add_message("Restored Google connection: " + account.label);
        } catch (...) {
            // The account stays signed out; its selector item says so.
        }
    }
    if (changed) {
        try {
            config::save_settings(settings);
        } catch (const std::exception& error) {
            add_error("Could not save settings", error);
        }
    }
}

void MainWindow::refresh_accounts() {
    bool changed = false;
    const bool active_exists =
        std::any_of(settings.accounts.begin(), settings.accounts.end(),
                    [&](const auto& account) { return account.id == settings.active_account_id; });
    // The active id must name an account in the list. With accounts a and b and an active id of c,
    // a becomes active; with no accounts the id is emptied.
    if (!settings.accounts.empty() && !active_exists) {
        settings.active_account_id = settings.accounts.front().id;
        changed = true;
    } else if (settings.accounts.empty() && !settings.active_account_id.empty()) {
        settings.active_account_id.clear();
        changed = true;
    }
    if (changed) {
        try {
            config::save_settings(settings);
        } catch (const std::exception& error) {
            add_error("Could not save settings", error);
        }
    }

    // Rebuilding the list is not the user choosing an account.
    const QSignalBlocker blocker(account_selector);
    account_selector->clear();
    int current = -1;
    for (const auto& account : settings.accounts) {
        bool connected = false;
        // A client that cannot be made shows as needing sign-in, so the account still gets its
        // item.
        try {
            connected = _drive_client(account.id).connected();
        } catch (...) {
            connected = false;
        }
        account_selector->addItem(
            to_qstring(account.label + (connected ? " - Connected" : " - Sign in needed")),
            to_qstring(account.id));
        if (account.id == settings.active_account_id) {
            current = account_selector->count() - 1;
        }
    }
    account_selector->setCurrentIndex(current);
}

void MainWindow::change_active_account(int index) {
    if (index < 0) {
        return;
    }
    const QVariant data = account_selector->currentData();
    // An item without an id holds no string, and stopping here keeps an empty id out of the
    // settings.
    if (data.typeId() != QMetaType::QString) {
        return;
    }
    _set_active_account(to_utf8(data.toString()));
    refresh_selected_account_view();
}

// The account workflows below come with the account management buttons.
void MainWindow::add_account() {}
void MainWindow::reconnect_account() {}
void MainWindow::disconnect_drive() {}
void MainWindow::remove_account() {}

}  // namespace corvane::app
