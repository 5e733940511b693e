/*
 * Lets a workflow run without the real window. Calls that ask something are answered from public
 * fields the test sets beforehand, while calls that do something leave a count, a flag or a text
 * for the test to check afterwards. Saving settings and opening the database still go through the
 * program's own code. Drive clients are made on demand from the fake accounts and kept per account
 * id under a lock.
 */
#pragma once

#include <QWidget>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/workflows/shell.h"
#include "app_test_support.h"
#include "core/sync/database.h"
#include "fake_account_client.h"

namespace corvane::testing {

using app::AccountClientFactory;
using app::Dialogs;
using app::Shell;
using corvane::SyncDatabase;

// A stand-in for the window, for testing one workflow on its own: its own
// settings record, scripted dialogs, fake Drive clients, and a record of
// what the workflow logged and refreshed.
class FakeShell : public Shell {
public:
    config::Settings record;
    FakeDialogs fake_dialogs;
    FakeAccounts accounts;
    // A QWidget can only be built once a QApplication exists, so a test must have one before it
    // creates this shell.
    QWidget parent;
    std::vector<std::string> messages;
    // What ensure_not_running answers; each call is counted.
    bool running = false;
    int running_checks = 0;
    // What sign_in_in_progress and account_work_in_progress answer.
    bool signing_in = false;
    bool account_work = false;
    int status_refreshes = 0;
    int account_refreshes = 0;
    int view_refreshes = 0;
    // What history_work_in_progress answers.
    bool clearing_history = false;
    // The update hand-over and the tray, as the workflow used them.
    std::vector<std::string> notifications;
    int update_check_schedules = 0;
    int picker_stops = 0;
    int engine_stops = 0;
    // When not empty, stop_engine fails with this text.
    std::string engine_stop_error;
    std::optional<std::int64_t> launcher = std::nullopt;
    int exit_code = 0;
    bool closed_for_exit = false;

    QWidget* window() override { return &parent; }
    // A widget is hidden until shown, so workflows get null here unless the test shows parent
    // first.
    QWidget* dialog_parent() override { return parent.isVisible() ? &parent : nullptr; }
    Dialogs& dialogs() override { return fake_dialogs; }
    config::Settings& settings() override { return record; }
    bool save_settings() override {
        try {
            config::save_settings(record);
            return true;
        } catch (const std::exception& error) {
            // A failed save reaches the workflow as false plus one line in messages, not as an
            // exception.
            add_error("Could not save settings", error);
            return false;
        }
    }
    void add_message(const std::string& text) override { messages.push_back(text); }
    void add_error(const std::string& context, const std::exception& error) override {
        // With the context "Could not save settings" and an error saying "disk full", this records
        // "ERROR | Could not save settings: disk full".
        messages.push_back("ERROR | " + context + ": " + error.what());
    }
    AccountClient& drive_client(const std::string& account_id) override {
        std::lock_guard lock(mutex_);
        // The first request leaves an empty slot to fill; later ones get the same client. The
        // returned reference survives additions to the map, but not forget_drive_client for the
        // same id.
        auto& slot = clients_[account_id];
        if (!slot) slot = accounts.factory()(account_id);
        return *slot;
    }
    void forget_drive_client(const std::string& account_id) override {
        std::lock_guard lock(mutex_);
        // Only the client goes. Its FakeAccount stays in accounts, so the next drive_client call
        // builds a second client over the same state and made() then returns 2.
        clients_.erase(account_id);
    }
    bool has_client(const std::string& account_id) {
        std::lock_guard lock(mutex_);
        // Looks up with count because operator[] would insert an empty slot and change
        // client_count.
        return clients_.count(account_id) != 0;
    }
    std::size_t client_count() {
        std::lock_guard lock(mutex_);
        return clients_.size();
    }
    // Opened on first use, in the scratch application data folder.
    std::shared_ptr<SyncDatabase> database() override {
        // No lock is taken here, unlike for the clients, so the first call must not overlap
        // another.
        if (!database_) database_ = std::make_shared<SyncDatabase>(config::database_path());
        return database_;
    }
    bool ensure_not_running(const std::string&) override {
        ++running_checks;
        return !running;
    }
    bool sign_in_in_progress() override { return signing_in; }
    // A sign-in counts as account work too: signing_in alone turns both answers true, account_work
    // only this one.
    bool account_work_in_progress() override { return signing_in || account_work; }
    bool account_connecting(const std::string&) override { return false; }
    bool history_work_in_progress() override { return clearing_history; }
    void refresh_status() override { ++status_refreshes; }
    void refresh_accounts() override { ++account_refreshes; }
    void refresh_selected_account_view() override { ++view_refreshes; }
    void notify(const std::string& title, const std::string& text) override {
        notifications.push_back(title + ": " + text);
    }
    void schedule_auto_update_check() override { ++update_check_schedules; }
    void stop_picker() override { ++picker_stops; }
    void stop_engine() override {
        // Counted before the throw, so a failed stop is counted as well.
        ++engine_stops;
        if (!engine_stop_error.empty()) throw std::runtime_error(engine_stop_error);
    }
    std::optional<std::int64_t> launcher_pid() override { return launcher; }
    void set_exit_code(int code) override { exit_code = code; }
    void close_for_exit() override { closed_for_exit = true; }

private:
    std::mutex mutex_;
    std::map<std::string, std::unique_ptr<AccountClient>> clients_;
    std::shared_ptr<SyncDatabase> database_;
};

}  // namespace corvane::testing
