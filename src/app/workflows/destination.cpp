/*
 * Lets the user choose or create the Google Drive folder an account syncs into, and clears saved
 * sync history that belongs to another folder. Both routes check the shell's state and ask their
 * questions first, then hand the slow work to drive_task_ and store the destination in its success
 * callback. Choosing uses that task twice, for the access token and for applying the choice, with
 * a polled picker session in between. Dialogs and waits let the account list change, so steps pass
 * on an account id and look the account up again. History is cleared before the destination is
 * stored.
 */
#include "app/workflows/destination.h"

#include <QUrl>
#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>

#include "app/qt_text.h"
#include "core/google/google_endpoints.h"
#include "core/install/meta.h"
#include "core/sync/database.h"
#include "platform/environment.h"

namespace corvane::app {
namespace {

// Handed to ensure_not_running by both entry points and again when a picker result arrives, so all
// three give the same explanation.
const char* const CHANGE_DETAIL =
    "Stop monitoring before changing a Google Drive destination, then start it again.";

std::string reset_history_line(const std::string& label) {
    return "Reset saved sync history for " + label +
           " so existing files can populate the new destination.";
}

// Returns null when no account has this id. The pointer leads into the settings' own list, so it
// must not be kept across a dialog or a task; look the account up again instead.
config::AccountSettings* find_account(config::Settings& settings, const std::string& account_id) {
    auto& accounts = settings.accounts;
    const auto found = std::find_if(accounts.begin(), accounts.end(),
                                    [&](const auto& account) { return account.id == account_id; });
    return found == accounts.end() ? nullptr : &*found;
}

// A development run may name the Picker's API key in its environment (the
// demo script does, for the emulator, which takes any key); a packaged build
// only ever uses the key its distribution was built with.
std::string development_api_key() {
    if (meta::IS_PACKAGED_BUILD) {
        return {};
    }
    // An unset variable becomes an empty string, which _first_configured skips, so
    // choose_destination goes on to ask for the key.
    return platform::get_environment_variable("CORVANE_DEV_PICKER_API_KEY").value_or("");
}

}  // namespace

DestinationWorkflow::DestinationWorkflow(Shell& shell)
    : shell_(shell), drive_task_(shell.dialogs(), shell.window()) {
    // Single shot, so check_picker_result decides on each run whether to start the timer again. No
    // further check can come due while one is still showing a dialog.
    poll_timer_.setSingleShot(true);
    poll_timer_.setInterval(PICKER_POLL_MS);
    // The timer is sender and context alike and a member of this object, so the connection that
    // captures `this` ends with the workflow.
    QObject::connect(&poll_timer_, &QTimer::timeout, &poll_timer_,
                     [this] { check_picker_result(); });
}

// The task's callbacks and the timer's slot capture `this`, so both are stopped while the members
// they use still exist.
DestinationWorkflow::~DestinationWorkflow() {
    cancel_background_work();
}

// The task ends before the picker, because the token task's success callback is what creates a
// picker session.
void DestinationWorkflow::cancel_background_work() {
    drive_task_.cancel();
    stop_picker();
}

// Candidates are given in order of priority: {"", "abc", "xyz"} gives "abc", and an empty result
// means that none is set. The views may point at temporaries of the calling expression, so the
// match is returned as a copy.
std::string DestinationWorkflow::_first_configured(
    std::initializer_list<std::string_view> candidates) {
    for (std::string_view candidate : candidates) {
        if (!candidate.empty()) {
            return std::string(candidate);
        }
    }
    return {};
}

// Runs inside the task and uses only its arguments, so the task lambdas need not capture `this`.
// With folder A current, choosing A returns false and keeps the history, while choosing B clears
// it and returns true. After a disconnect the current folder is empty and the folder recorded in
// the database takes its place, so choosing A again still keeps the history. With neither known,
// the comparison is against an empty id and any real folder leads to a reset.
bool DestinationWorkflow::_forget_other_history(SyncDatabase& database,
                                                const std::string& account_id,
                                                const std::string& current_folder,
                                                const std::string& folder_id,
                                                std::stop_token stop) {
    // The history names Drive files by id, so it belongs to the folder, not
    // to its name; a disconnect keeps the folder for when it is chosen again.
    const std::string history_folder = current_folder.empty()
                                           ? database.history_destination(account_id).value_or("")
                                           : current_folder;
    if (folder_id == history_folder) {
        return false;
    }
    // A long history takes a while to delete; a stop rolls it all back.
    database.reset_history(account_id, std::move(stop));
    // Says that a reset ran, not that there were entries to delete; _log_applied words its second
    // line from this.
    return true;
}

// `account` must come from a fresh lookup. Id and name change together: the id is used for the
// link and for comparing histories, while the name appears in messages and as the suggestion in
// create_destination.
void DestinationWorkflow::_store_destination(config::AccountSettings& account,
                                             const std::string& folder_id,
                                             const std::string& folder_name) {
    account.drive_folder_id = folder_id;
    account.drive_folder_name = folder_name;
    // Logged when it fails; the history is already cleared, so the window
    // goes on with the new destination and the next save writes it.
    shell_.save_settings_or_log();
    shell_.refresh_selected_account_view();
}

void DestinationWorkflow::_log_applied(const std::string& first_line,
                                       const config::AccountSettings& account, bool changed) {
    shell_.add_message(first_line);
    // `changed` is the result of _forget_other_history, so choosing the same folder again logs
    // only the first line.
    if (changed) {
        shell_.add_message(reset_history_line(account.label));
    }
}

// Cancel and a blank entry both give nothing, so callers simply stop in either case. Surrounding
// spaces go: "  abc " comes back as "abc".
std::optional<std::string> DestinationWorkflow::_ask_development_value(const QString& title,
                                                                       const QString& label) {
    const auto entry = shell_.dialogs().get_text(shell_.window(), title, label, QString());
    if (!entry) {
        return std::nullopt;
    }
    const QString trimmed = entry->trimmed();
    if (trimmed.isEmpty()) {
        return std::nullopt;
    }
    return to_utf8(trimmed);
}

// Takes the place of _ask_development_value in a packaged build. `what` is set into the middle of
// a sentence, so it must be a noun phrase such as "Google Picker API key".
void DestinationWorkflow::_report_missing_setup(const std::string& what) {
    shell_.dialogs().critical(
        shell_.window(), QStringLiteral("Google setup missing"),
        to_qstring("This " + std::string(meta::COMPANY_NAME) +
                   " installer is missing its bundled " + what + ". Please reinstall from " +
                   std::string(meta::WEBSITE_URL) + " or contact " +
                   std::string(meta::SUPPORT_EMAIL) + "."));
}

// Settles everything the picker needs, the account, its client, the API key and the project
// number, before _open_picker starts the task. The early returns leave without the final
// refresh_status; a caught exception still reaches it.
void DestinationWorkflow::choose_destination() {
    if (shell_.account_work_in_progress() || shell_.history_work_in_progress()) {
        return;  // its control is disabled meanwhile
    }
    try {
        // Asked once more in check_picker_result, since monitoring may be started while the picker
        // is open.
        if (!shell_.ensure_not_running(CHANGE_DETAIL)) {
            return;
        }
        config::Settings& settings = shell_.settings();
        config::AccountSettings* account = config::active_account(settings);
        if (account == nullptr) {
            shell_.dialogs().warning(shell_.window(), QStringLiteral("Add an account first"),
                                     QStringLiteral("Add or select a Google account first."));
            return;
        }
        // Copied because the questions below may outlast the account pointer; the id is what the
        // later lookup goes by.
        const std::string account_id = account->id;
        AccountClient& client = shell_.drive_client(account_id);
        // The picker works with an access token from this client, so an account without a sign-in
        // stops here.
        if (!client.connected()) {
            shell_.dialogs().warning(shell_.window(), QStringLiteral("Connect first"),
                                     QStringLiteral("Add or reconnect the selected Google account "
                                                    "before choosing a Drive destination."));
            return;
        }

        // A value saved in the settings wins over the built-in one, and the development key counts
        // only when both are empty.
        std::string api_key = _first_configured(
            {settings.picker_api_key, meta::OFFICIAL_GOOGLE_PICKER_API_KEY, development_api_key()});
        // The client's own number is read before anything is asked.
        std::string project_number =
            _first_configured({settings.google_project_number, meta::OFFICIAL_GOOGLE_PROJECT_NUMBER,
                               client.project_number()});

        if (api_key.empty()) {
            if (meta::IS_PACKAGED_BUILD) {
                _report_missing_setup("Google Picker API key");
                return;
            }
            const auto entered =
                _ask_development_value(QStringLiteral("Google Picker API key"),
                                       to_qstring("Paste the Google Picker API key for this " +
                                                  std::string(meta::COMPANY_NAME) +
                                                  " app.\n\nThis is only asked once on this PC."));
            if (!entered) {
                return;
            }
            api_key = *entered;
            // Written to the file by the save below, or by the next one.
            settings.picker_api_key = api_key;
        }
        if (project_number.empty()) {
            if (meta::IS_PACKAGED_BUILD) {
                _report_missing_setup("Google Cloud project number");
                return;
            }
            const auto entered =
                _ask_development_value(QStringLiteral("Google Cloud project number"),
                                       QStringLiteral("Enter your Google Cloud project number:"));
            if (!entered) {
                return;
            }
            project_number = *entered;
            settings.google_project_number = project_number;
        }
        // The questions above ran nested event loops; find the account again.
        account = find_account(settings, account_id);
        // The account was removed while a question was open, so there is nothing left to choose a
        // folder for.
        if (account == nullptr) {
            return;
        }
        _open_picker(account_id, client, api_key, project_number);
    } catch (const std::exception& error) {
        shell_.add_error("Google folder picker failed", error);
        shell_.dialogs().critical(shell_.window(),
                                  QStringLiteral("Unable to open Google folder picker"),
                                  to_qstring(error.what()));
    }
    shell_.refresh_status();
}

// The token reaches the success callback as its argument. The id, key and project number are
// captured by value, because the references point at locals of choose_destination.
void DestinationWorkflow::_open_picker(const std::string& account_id, AccountClient& client,
                                       const std::string& api_key,
                                       const std::string& project_number) {
    // An earlier picker stops serving its page (and its token) at once; only
    // the newest one is ever applied.
    stop_picker();
    // Logged when it fails; the values entered stay in the record, and the
    // picker opens with them all the same.
    shell_.save_settings_or_log();
    // Held as a pointer so that the lambda copies the address and not the client; the client has
    // to outlive the task.
    AccountClient* token_client = &client;
    // Renewing the token may wait on Google.
    drive_task_.start(
        "drive-picker-token", QStringLiteral("Choose Drive folder"),
        QStringLiteral("Preparing the Google folder picker\u2026"),
        [token_client](std::stop_token stop) { return token_client->access_token(stop); },
        [this, account_id, api_key, project_number](std::string token) {
            // The try block in choose_destination does not cover a callback that runs later, so a
            // failing picker start is reported here. The empty cancel text makes _fail_drive_step
            // treat it as an error in every case.
            try {
                _start_picker(account_id, api_key, project_number, token);
            } catch (const std::exception& error) {
                _fail_drive_step("Google folder picker failed",
                                 QStringLiteral("Unable to open Google folder picker"), {},
                                 error.what());
            }
            shell_.refresh_status();
        },
        [this](const std::string& error) {
            _fail_drive_step("Google folder picker failed",
                             QStringLiteral("Unable to open Google folder picker"),
                             "Opening the Google folder picker was cancelled.", error);
            shell_.refresh_status();
        });
}

// Expects _open_picker to have stopped any earlier session. Exceptions are left to the calling
// callback.
void DestinationWorkflow::_start_picker(const std::string& account_id, const std::string& api_key,
                                        const std::string& project_number,
                                        const std::string& access_token) {
    const config::AccountSettings* account = find_account(shell_.settings(), account_id);
    if (account == nullptr) {
        return;  // removed meanwhile
    }
    // Stays a local until start() has returned: if it throws, picker_session_ remains empty, the
    // timer is not started and the unique_ptr destroys the picker.
    auto picker =
        std::make_unique<DriveFolderPicker>(api_key, project_number, access_token, picker_options_);
    picker->start(
        [this](const std::string& url) { shell_.dialogs().open_url(QUrl(to_qstring(url))); });
    picker_session_ = std::move(picker);
    // Kept beside the session so that the choice goes to this account even if another one is
    // selected by then.
    picker_account_id_ = account_id;
    shell_.add_message("Google folder picker opened for " + account->label);
    // Schedules the first check; check_picker_result schedules each later one.
    poll_timer_.start();
}

// A cancel by the user is only logged, and only when the caller passed a text for it. Anything
// else is logged as an error and shown in a box. The task reports its error as text, so it is
// wrapped in an exception for add_error.
void DestinationWorkflow::_fail_drive_step(const std::string& context, const QString& title,
                                           const std::string& cancelled, const std::string& error) {
    if (!cancelled.empty() && drive_task_.cancelled_by_user()) {
        // The user chose it: no box.
        shell_.add_message(cancelled);
        return;
    }
    shell_.add_error(context, std::runtime_error(error));
    shell_.dialogs().critical(shell_.window(), title, to_qstring(error));
}

void DestinationWorkflow::_finish_create(const std::string& account_id,
                                         const std::string& folder_name, const Created& created) {
    // The questions and the wait ran the event loop; find the account again.
    config::AccountSettings* account = find_account(shell_.settings(), account_id);
    // The account was removed during the wait; nothing is stored and no message appears.
    if (account == nullptr) {
        return;
    }
    _store_destination(*account, created.folder_id, folder_name);
    _log_applied("Created Drive destination for " + account->label + ": " + folder_name, *account,
                 created.history_reset);
    // Shown last, once the new destination is stored and logged, because the box may run an event
    // loop. `account` is not used after it.
    shell_.dialogs().information(
        shell_.window(), QStringLiteral("Drive folder created"),
        to_qstring(folder_name + " is now the Google Drive destination for " + account->label +
                   ".\n\nWhen monitoring starts again, existing files for this account can "
                   "sync into the new destination."));
}

// Each run ends in one of three ways: the timer is started again because the picker is still open
// or other work is busy, the session is closed, or a choice is passed to _apply_selection.
void DestinationWorkflow::check_picker_result() {
    if (!picker_session_) {
        return;
    }
    // Asked before expired(), so a choice that was made in time still counts when this check comes
    // after the session's lifetime.
    if (!picker_session_->finished()) {
        if (!picker_session_->expired()) {
            poll_timer_.start();
            return;
        }
        // Its page no longer answers; the user opens a new one.
        const auto minutes =
            std::chrono::ceil<std::chrono::minutes>(picker_session_->lifetime()).count();
        // `minutes` is read first because stop_picker destroys the session. It is rounded up: a
        // lifetime of 90 seconds reads as "2 minutes", one of 60 seconds as "1 minute".
        stop_picker();
        shell_.add_message("Google folder picker closed: no folder was chosen within " +
                           std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes"));
        shell_.refresh_status();
        return;
    }
    if (drive_task_.busy() || shell_.history_work_in_progress()) {
        // A folder creation, or a mapping's history being cleared: the
        // choice is applied once that has ended.
        poll_timer_.start();
        return;
    }
    // Selection and account id are both copied out here, since stop_picker clears the two of them.
    const std::optional<PickerSelection> selection = picker_session_->selection();
    const std::optional<std::string> account_id = picker_account_id_;
    stop_picker();
    // A session can finish without a selection; the destination then stays as it is.
    if (!selection || !account_id) {
        return;
    }
    // Changing the destination under a running or starting engine would
    // clear the history it is using; the user chooses again once it stopped.
    if (!shell_.ensure_not_running(CHANGE_DETAIL)) {
        shell_.refresh_status();
        return;
    }
    _apply_selection(*account_id, *selection);
    shell_.refresh_status();
}

// Relies on check_picker_result having found drive_task_ idle. The account's settings change only
// in the success callback, so a failed or cancelled reset leaves the old destination in place.
void DestinationWorkflow::_apply_selection(const std::string& account_id,
                                           const PickerSelection& selection) {
    // The account the picker was opened for, whichever is selected now.
    const config::AccountSettings* account = find_account(shell_.settings(), account_id);
    if (account == nullptr) {
        return;  // removed meanwhile
    }
    try {
        // The lambda holds this shared_ptr, which keeps the database object alive for as long as
        // the task needs it.
        std::shared_ptr<SyncDatabase> database = shell_.database();
        drive_task_.start(
            "drive-destination-apply", QStringLiteral("Choose Drive folder"),
            QStringLiteral("Applying the chosen Drive folder\u2026"),
            [database, account_id, current = account->drive_folder_id,
             folder_id = selection.id](std::stop_token stop) {
                // `current` is the folder id as it was when the task started, so the task itself
                // does not read the settings.
                return _forget_other_history(*database, account_id, current, folder_id, stop);
            },
            [this, account_id, selection](bool history_reset) {
                // Looked up again because the account may have been removed while its history was
                // being cleared; the status is refreshed either way.
                config::AccountSettings* chosen = find_account(shell_.settings(), account_id);
                if (chosen != nullptr) {
                    _store_destination(*chosen, selection.id, selection.name);
                    _log_applied(
                        "Destination selected for " + chosen->label + ": " + selection.name,
                        *chosen, history_reset);
                }
                shell_.refresh_status();
            },
            [this](const std::string& error) {
                // Makes the same distinction as _fail_drive_step, but a failure here is only
                // logged and opens no box.
                if (drive_task_.cancelled_by_user()) {
                    shell_.add_message("Applying the chosen Drive folder was cancelled.");
                } else {
                    shell_.add_error("Google folder picker failed", std::runtime_error(error));
                }
                shell_.refresh_status();
            });
    } catch (const std::exception& error) {
        shell_.add_error("Google folder picker failed", error);
    }
}

// May be called with no session open, as _open_picker and cancel_background_work do. Stopping the
// timer and clearing the id along with the session leaves no check pending for a picker that is
// gone.
void DestinationWorkflow::stop_picker() {
    poll_timer_.stop();
    if (picker_session_) {
        picker_session_->stop();
        picker_session_.reset();
    }
    picker_account_id_.reset();
}

void DestinationWorkflow::open_in_drive() {
    const config::AccountSettings* account = config::active_account(shell_.settings());
    if (account == nullptr || account->drive_folder_id.empty()) {
        return;  // the link is hidden then
    }
    // Without a value the saved id could not be turned into a folder address; the failure branch
    // below then words its reason differently.
    const auto url = google::drive_folder_web_url(account->drive_folder_id);
    bool opened = false;
    if (url) {
        try {
            // False and an exception count the same: both lead to the one failure report below.
            opened = shell_.dialogs().open_url(QUrl(to_qstring(*url)));
        } catch (...) {
            opened = false;
        }
    }
    if (!opened) {
        const std::string reason =
            url ? "The desktop could not open " + *url + "."
                : "The saved folder id is not a Google Drive folder id; choose the folder again.";
        shell_.add_error("Unable to open the Drive folder", std::runtime_error(reason));
        shell_.dialogs().warning(shell_.window(), QStringLiteral("Unable to open the Drive folder"),
                                 to_qstring(reason));
        return;
    }
    shell_.add_message("Opened " + account->drive_folder_name + " in Google Drive");
}

// Follows the same checks as choose_destination but needs no picker, key or project number. A
// single task creates the folder and clears the history, then _finish_create stores the result.
void DestinationWorkflow::create_destination() {
    if (shell_.account_work_in_progress() || shell_.history_work_in_progress()) {
        return;  // its control is disabled meanwhile
    }
    try {
        if (!shell_.ensure_not_running(CHANGE_DETAIL)) {
            return;
        }
        config::AccountSettings* account = config::active_account(shell_.settings());
        if (account == nullptr) {
            shell_.dialogs().warning(shell_.window(), QStringLiteral("Add an account first"),
                                     QStringLiteral("Add or select a Google account first."));
            return;
        }
        const std::string account_id = account->id;
        AccountClient& client = shell_.drive_client(account_id);
        if (!client.connected()) {
            shell_.dialogs().warning(shell_.window(), QStringLiteral("Connect first"),
                                     QStringLiteral("Add or reconnect the selected Google account "
                                                    "before creating a Drive destination."));
            return;
        }

        // Offers the current destination's name, or the application's name when the account has
        // none.
        QString suggestion =
            to_qstring(account->drive_folder_name.empty() ? std::string(meta::APP_NAME)
                                                          : account->drive_folder_name);
        QString name;
        // Repeats until the trimmed name is usable or the user cancels, which ends the whole step
        // before anything is sent to Drive.
        for (;;) {
            const auto entry = shell_.dialogs().get_text(
                shell_.window(), QStringLiteral("Create a Drive folder"),
                QStringLiteral("Enter the name for the new top-level Google Drive folder.\n\n"
                               "This folder will be created in My Drive and set as the "
                               "destination for the selected account."),
                suggestion);
            if (!entry) {
                return;
            }
            name = entry->trimmed();
            if (name.isEmpty()) {
                shell_.dialogs().warning(shell_.window(), QStringLiteral("Folder name required"),
                                         QStringLiteral("Enter a name for the new Google Drive "
                                                        "folder."));
                continue;
            }
            if (name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\'))) {
                shell_.dialogs().warning(shell_.window(), QStringLiteral("Invalid folder name"),
                                         QStringLiteral("Use a single folder name here. Nested "
                                                        "paths belong in each source folder's "
                                                        "Drive mapping."));
                // The refused entry is offered again for editing: "Photos/2024" comes back as
                // typed. A blank entry leaves the earlier suggestion in place.
                suggestion = name;
                continue;
            }
            break;
        }

        const std::string folder_name = to_utf8(name);
        // The questions ran nested event loops; find the account again.
        account = find_account(shell_.settings(), account_id);
        if (account == nullptr) {
            return;
        }
        AccountClient* creating = &client;
        std::shared_ptr<SyncDatabase> database = shell_.database();
        // Drive may take long to answer (three attempts of up to a minute
        // each), and so may forgetting a long history; Cancel ends either at
        // once, before the destination changes.
        drive_task_.start(
            "drive-folder-create", QStringLiteral("Create Drive folder"),
            QStringLiteral("Creating the folder in Google Drive\u2026"),
            [creating, database, account_id, current = account->drive_folder_id,
             folder_name](std::stop_token stop) {
                Created created;
                // Comes first because the history can only be compared with the new folder once
                // its id is known. If the id returned is the one already in use, the history is
                // kept and history_reset is false.
                created.folder_id = creating->ensure_root_folder(folder_name, stop);
                created.history_reset =
                    _forget_other_history(*database, account_id, current, created.folder_id, stop);
                return created;
            },
            [this, account_id, folder_name](const Created& created) {
                _finish_create(account_id, folder_name, created);
                shell_.refresh_status();
            },
            [this](const std::string& error) {
                _fail_drive_step("Google Drive destination creation failed",
                                 QStringLiteral("Unable to create Drive folder"),
                                 "Creating the Drive folder was cancelled.", error);
                shell_.refresh_status();
            });
    } catch (const std::exception& error) {
        // Reached by exceptions from the checks, the questions or starting the task; a failure
        // inside the task goes to its error callback instead.
        shell_.add_error("Google Drive destination creation failed", error);
        shell_.dialogs().critical(shell_.window(), QStringLiteral("Unable to create Drive folder"),
                                  to_qstring(error.what()));
    }
    shell_.refresh_status();
}

}  // namespace corvane::app
