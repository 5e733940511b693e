#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "app/account_client.h"
#include "app/dialogs.h"
#include "core/settings/config.h"

class QWidget;

namespace corvane {
class SyncDatabase;
}

namespace corvane::app {

// What the workflows may use of the main window. The window implements it;
// a workflow's tests may give it a stand-in. GUI thread only, except where
// a member says otherwise.
class Shell {
public:
    virtual ~Shell() = default;

    // The parent of the window's message boxes.
    virtual QWidget* window() = 0;
    // The window while it is visible, else nothing: for the few questions
    // that may come while the window is hidden in the tray.
    virtual QWidget* dialog_parent() = 0;
    // Every dialog and every opened address goes through this.
    virtual Dialogs& dialogs() = 0;

    // The window's settings record.
    virtual config::Settings& settings() = 0;
    // Saves the record; a failure is logged as "Could not save settings"
    // and gives false. A flow whose change must not stay unsaved checks it.
    [[nodiscard]] virtual bool save_settings() = 0;
    // The same, for a change that may stay in the record when the save
    // fails: the log says so, the window goes on with the record, and the
    // next save writes the change too.
    void save_settings_or_log() { static_cast<void>(save_settings()); }

    // The activity log.
    virtual void add_message(const std::string& text) = 0;
    virtual void add_error(const std::string& context, const std::exception& error) = 0;

    // The account's Drive client, made on first use. Any thread.
    virtual AccountClient& drive_client(const std::string& account_id) = 0;
    // Takes the account's client out of the map. A sync worker that outlived
    // a stop may still use it, so it is destroyed only once no such worker is left.
    virtual void forget_drive_client(const std::string& account_id) = 0;
    // The upload queue and file map database in use.
    virtual std::shared_ptr<SyncDatabase> database() = 0;
    // False, after telling the user why, while monitoring runs or is being
    // prepared. Every change of accounts, mappings or destinations asks first.
    virtual bool ensure_not_running(const std::string& detail) = 0;
    // True while a browser sign-in runs on its own thread with an account's client.
    virtual bool sign_in_in_progress() = 0;
    // True while any flow holds an account's client on a thread of its own
    // (the start-up restore, a sign-in, a disconnect, a removal, a Drive
    // folder creation, the picker's token): nothing else may use or drop
    // the clients meanwhile.
    virtual bool account_work_in_progress() = 0;
    // True while the start-up restore has not finished with this account.
    virtual bool account_connecting(const std::string& account_id) = 0;
    // True while a mapping change clears its files' upload history on a
    // thread of its own: monitoring may not start, and no other setup step
    // begins, until it has ended.
    virtual bool history_work_in_progress() = 0;

    // The views that follow the settings; every workflow step ends with
    // refresh_status, which also enables and disables the controls.
    virtual void refresh_status() = 0;
    virtual void refresh_accounts() = 0;
    virtual void refresh_selected_account_view() = 0;

    // A notification balloon of the tray icon.
    virtual void notify(const std::string& title, const std::string& text) = 0;
    // Arms the daily update check when one is due (the preference box).
    virtual void schedule_auto_update_check() = 0;

    // For the update hand-over: ends an open folder picker; stops the engine
    // when it runs (throws what the engine throws; any thread, since it waits
    // for the engine's threads); the launcher's process id
    // when known; the code the event loop will end with; and the real exit
    // (tray icon hidden, window closed through the normal exit path).
    virtual void stop_picker() = 0;
    virtual void stop_engine() = 0;
    virtual std::optional<std::int64_t> launcher_pid() = 0;
    virtual void set_exit_code(int code) = 0;
    virtual void close_for_exit() = 0;
};

}  // namespace corvane::app
