#pragma once

#include <string>

#include "app/workflows/shell.h"

class QComboBox;

namespace corvane::app {

// Google accounts: restoring saved sign-ins, the account selector, and
// adding, reconnecting, disconnecting and removing accounts.
class AccountsWorkflow {
public:
    AccountsWorkflow(Shell& shell, QComboBox* account_selector);

    void restore_saved_connections();
    void refresh_accounts();
    void change_active_account(int index);

    void add_account();
    void reconnect_account();
    void disconnect_drive();
    void remove_account();

    config::AccountSettings* _current_account();
    void _set_active_account(const std::string& account_id);

private:
    Shell& shell_;
    QComboBox* account_selector_;
};

}  // namespace corvane::app
