#include "app/workflows/accounts.h"

#include <QComboBox>
#include <QSignalBlocker>
#include <algorithm>

#include "app/qt_text.h"

namespace corvane::app {
namespace {

// A sign-in's label is worth keeping when it names the account.
bool is_real_label(const std::string& label, const std::string& current) {
    return !label.empty() && label != "Connected" && label != current;
}

}  // namespace

AccountsWorkflow::AccountsWorkflow(Shell& shell, QComboBox* account_selector)
    : shell_(shell), account_selector_(account_selector) {}

config::AccountSettings* AccountsWorkflow::_current_account() {
    return config::active_account(shell_.settings());
}

void AccountsWorkflow::_set_active_account(const std::string& account_id) {
    config::Settings& settings = shell_.settings();
    if (account_id == settings.active_account_id) {
        return;
    }
    settings.active_account_id = account_id;
    shell_.save_settings();
}

void AccountsWorkflow::restore_saved_connections() {
    bool changed = false;
    for (auto& account : shell_.settings().accounts) {
        try {
            const std::string label = shell_.drive_client(account.id).connect_saved();
            if (is_real_label(label, account.label)) {
                account.label = label;
                changed = true;
            }
            shell_.add_message("Restored Google connection: " + account.label);
        } catch (...) {
            // The account stays signed out; its selector item says so.
        }
    }
    if (changed) {
        shell_.save_settings();
    }
}

void AccountsWorkflow::refresh_accounts() {
    config::Settings& settings = shell_.settings();
    bool changed = false;
    const bool active_exists =
        std::any_of(settings.accounts.begin(), settings.accounts.end(),
                    [&](const auto& account) { return account.id == settings.active_account_id; });
    if (!settings.accounts.empty() && !active_exists) {
        settings.active_account_id = settings.accounts.front().id;
        changed = true;
    } else if (settings.accounts.empty() && !settings.active_account_id.empty()) {
        settings.active_account_id.clear();
        changed = true;
    }
    if (changed) {
        shell_.save_settings();
    }

    // Rebuilding the list is not the user choosing an account.
    const QSignalBlocker blocker(account_selector_);
    account_selector_->clear();
    int current = -1;
    for (const auto& account : settings.accounts) {
        bool connected = false;
        try {
            connected = shell_.drive_client(account.id).connected();
        } catch (...) {
            connected = false;
        }
        account_selector_->addItem(
            to_qstring(account.label + (connected ? " - Connected" : " - Sign in needed")),
            to_qstring(account.id));
        if (account.id == settings.active_account_id) {
            current = account_selector_->count() - 1;
        }
    }
    account_selector_->setCurrentIndex(current);
}

void AccountsWorkflow::change_active_account(int index) {
    if (index < 0) {
        return;
    }
    const QVariant data = account_selector_->currentData();
    if (data.typeId() != QMetaType::QString) {
        return;
    }
    _set_active_account(to_utf8(data.toString()));
    shell_.refresh_selected_account_view();
}

// Filled in with the account management buttons.
void AccountsWorkflow::add_account() {}
void AccountsWorkflow::reconnect_account() {}
void AccountsWorkflow::disconnect_drive() {}
void AccountsWorkflow::remove_account() {}

}  // namespace corvane::app
