/*
 * Adds, reconnects, disconnects and removes Google accounts, and restores their saved sign-ins at
 * once for the whole list. A flow the user starts makes its checks on the GUI thread, leaves the
 * slow part to a task, and hands the result to a callback that updates the settings and the views.
 * The workers use only clients, the database and copied values; what concerns the window is posted
 * or returned. One account id ties together the settings entry, the Drive client and the token
 * file, so the steps that undo a failed sign-in must treat all three.
 */
#include "app/workflows/accounts.h"

#include <QComboBox>
#include <QDir>
#include <QSignalBlocker>
#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "app/qt_text.h"
#include "core/base/case_fold.h"
#include "core/install/resources.h"
#include "core/sync/database.h"
#include "platform/environment.h"
#include "platform/utf8_path.h"

namespace corvane::app {
namespace {

const char* const ADD_DETAIL =
    "Stop monitoring before adding or reconnecting Google accounts, then start it again.";
const char* const CONNECTION_FAILED = "Google Drive connection failed";
const char* const SAME_EMAIL =
    "Reconnect selected must use the same Google account email. Use Add Google account if you "
    "want to add a different account.";
const char* const WAIT_TEXT = "Waiting for Google sign-in in your browser\u2026";
// What a sign-in returns when Drive could not be asked who signed in.
const char* const UNREAD_LABEL = "Connected";
const char* const UNNAMED_ADD =
    "Google Drive did not say which Google account signed in, so no account was added. Try Add "
    "Google account again in a moment.";
const char* const DISCONNECT_FAILED = "Disconnecting the Google account failed";
const char* const DISCONNECT_CANCELLED = "Disconnecting the Google account was cancelled.";
const char* const REMOVAL_FAILED = "Removing the Google account failed";
const char* const REMOVAL_CANCELLED = "Removing the Google account was cancelled.";

std::string setup_missing_message() {
    return "This " + std::string(meta::COMPANY_NAME) +
           " installer is missing its bundled Google sign-in file. Please reinstall from " +
           std::string(meta::WEBSITE_URL) + " or contact " + std::string(meta::SUPPORT_EMAIL) + ".";
}

// The error_code overload turns a path that cannot be examined into false instead of an exception.
// A directory of that name does not count either.
bool file_exists(const std::string& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(platform::path_from_utf8(path), error);
}

void show_select_account(Shell& shell) {
    shell.dialogs().information(shell.window(), QStringLiteral("Select an account"),
                                QStringLiteral("Select a Google account first."));
}

// A sign-in's label is worth keeping when it names the account.
bool is_real_label(const std::string& label, const std::string& current) {
    // A label equal to the current one is refused so that an unchanged account causes no settings
    // write. The comparison is exact, so a label that differs only in letter case is still taken.
    return !label.empty() && label != UNREAD_LABEL && label != current;
}

}  // namespace

// Both waited tasks put their notices over the shell's window. The restore uses a plain background
// task, since nobody waits for it with a Cancel button.
AccountsWorkflow::AccountsWorkflow(Shell& shell, QComboBox* account_selector)
    : shell_(shell),
      account_selector_(account_selector),
      sign_in_task_(shell.dialogs(), shell.window()),
      account_task_(shell.dialogs(), shell.window()) {}

// The tasks' callbacks capture this object, so they must be ended before any of its members go.
AccountsWorkflow::~AccountsWorkflow() {
    cancel_background_work();
}

// After a cancel no report arrives, so _finish_restore will not empty restoring_. Clearing it here
// keeps accounts from being shown as connecting for good.
void AccountsWorkflow::cancel_background_work() {
    sign_in_task_.cancel();
    account_task_.cancel();
    restore_task_.cancel();
    restoring_.clear();
}

// True from the start of a restore until this account's own result has arrived, not until the
// whole restore ends.
bool AccountsWorkflow::connecting(const std::string& account_id) const {
    return restoring_.count(account_id) != 0;
}

config::AccountSettings* AccountsWorkflow::_current_account() {
    return config::active_account(shell_.settings());
}

// Choosing the account that is already active returns early and writes no settings.
void AccountsWorkflow::_set_active_account(const std::string& account_id) {
    config::Settings& settings = shell_.settings();
    if (account_id == settings.active_account_id) {
        return;
    }
    settings.active_account_id = account_id;
    // Logged when it fails; the window goes on with the choice.
    shell_.save_settings_or_log();
}

// Collects the clients on the calling thread, then lets one worker connect them one after another
// and post each result as it comes. The paths for no accounts, success, failure and a task that
// could not start all end in _finish_restore, so `finished` also runs when nothing was restored.
void AccountsWorkflow::restore_saved_connections(std::function<void()> finished) {
    // Pairs an id with its client, so that the worker needs neither the settings nor the shell to
    // find it.
    struct Turn {
        std::string account_id;
        AccountClient* client;
    };
    std::vector<Turn> turns;
    for (const auto& account : shell_.settings().accounts) {
        try {
            turns.push_back({account.id, &shell_.drive_client(account.id)});
        } catch (...) {
            // No client, no restore: the account stays signed out.
        }
    }
    // Reset before the task starts, because _restored sets it and _finish_restore reads it to
    // decide whether to save.
    restore_changed_labels_ = false;
    restoring_.clear();
    // All accounts are marked before the first turn, so those still waiting in line also show as
    // connecting.
    for (const auto& turn : turns) restoring_.insert(turn.account_id);
    if (turns.empty()) {
        _finish_restore(finished);
        return;
    }
    // The clients stay: while the restore runs, nothing that would remove
    // or reconnect an account can start (the status refresh disables it).
    try {
        restore_task_.start(
            "sign-in-restore", shell_.window(),
            [this, turns](std::stop_token stop) {
                for (const auto& turn : turns) {
                    // Ends the loop between two accounts; the same token, passed to connect_saved,
                    // covers the account whose turn is running.
                    if (stop.stop_requested()) return;
                    std::optional<std::string> label;
                    try {
                        label = turn.client->connect_saved(stop);
                    } catch (...) {
                        // The account stays signed out; its selector item says so.
                    }
                    // The result is posted because _restored changes settings and widgets, which
                    // belong to the GUI thread. An empty label means the attempt failed or gave
                    // nothing, and it is posted too, so that the account stops showing as
                    // connecting.
                    restore_task_.post(
                        [this, id = turn.account_id, label] { _restored(id, label); });
                }
            },
            [this, finished] { _finish_restore(finished); },
            [this, finished](const std::string&) { _finish_restore(finished); });
    } catch (const std::exception& error) {
        shell_.add_error("Restoring the saved Google sign-ins failed", error);
        _finish_restore(finished);
    }
}

void AccountsWorkflow::_restored(const std::string& account_id,
                                 const std::optional<std::string>& label) {
    // Erased before the views are refreshed below; otherwise the account would still be listed as
    // connecting.
    restoring_.erase(account_id);
    auto& accounts = shell_.settings().accounts;
    const auto account = std::find_if(accounts.begin(), accounts.end(),
                                      [&](const auto& item) { return item.id == account_id; });
    // The account is looked up again by id, since only the id travelled with the result. Without a
    // label or a matching entry nothing is stored or logged.
    if (label && account != accounts.end()) {
        if (is_real_label(*label, account->label)) {
            account->label = *label;
            restore_changed_labels_ = true;
        }
        shell_.add_message("Restored Google connection: " + account->label);
    }
    _refresh_views();
}

void AccountsWorkflow::_finish_restore(const std::function<void()>& finished) {
    // Covers accounts whose turn never reported, for example when the work failed partway through
    // the list.
    restoring_.clear();
    // One save serves all the labels changed during the run, instead of one save for each account.
    if (restore_changed_labels_) {
        // Logged when it fails; the labels are read again at the next start.
        shell_.save_settings_or_log();
    }
    _refresh_views();
    if (finished) {
        finished();
    }
}

// First repairs the active account id, then rebuilds the selector from the settings. The repair
// has to come first, because the loop below selects the item whose id matches the active one.
void AccountsWorkflow::refresh_accounts() {
    config::Settings& settings = shell_.settings();
    bool changed = false;
    const bool active_exists =
        std::any_of(settings.accounts.begin(), settings.accounts.end(),
                    [&](const auto& account) { return account.id == settings.active_account_id; });
    if (!settings.accounts.empty() && !active_exists) {
        // With accounts A and B saved and C as the active id, A becomes active.
        settings.active_account_id = settings.accounts.front().id;
        changed = true;
    } else if (settings.accounts.empty() && !settings.active_account_id.empty()) {
        // With no accounts left, an id that points nowhere is cleared rather than kept.
        settings.active_account_id.clear();
        changed = true;
    }
    if (changed) {
        // Logged when it fails; the same repair runs again at the next refresh.
        shell_.save_settings_or_log();
    }

    // Rebuilding the list is not the user choosing an account.
    const QSignalBlocker blocker(account_selector_);
    account_selector_->clear();
    // This list is filled in step with the selector and in the order of the accounts, which lets
    // sign_in_states_changed compare the two by index.
    shown_sign_in_states_.clear();
    // Stays -1 when there are no accounts, which leaves the selector without a selection.
    int current = -1;
    for (const auto& account : settings.accounts) {
        const bool connected = _client_connected(account.id);
        shown_sign_in_states_.emplace_back(account.id, connected);
        // Connecting takes precedence over the client's own state, so an account in the middle of
        // its restore is not announced as needing a sign-in.
        const char* state = connecting(account.id) ? " - Connecting..."
                            : connected            ? " - Connected"
                                                   : " - Sign in needed";
        // The id goes along as the item's data, and change_active_account reads it from there. The
        // visible text is for the user only and is never parsed.
        account_selector_->addItem(to_qstring(account.label + state), to_qstring(account.id));
        if (account.id == settings.active_account_id) {
            current = account_selector_->count() - 1;
        }
    }
    account_selector_->setCurrentIndex(current);
}

// A client that cannot be created or asked counts as signed out, so one broken account does not
// stop the list from being built.
bool AccountsWorkflow::_client_connected(const std::string& account_id) {
    try {
        return shell_.drive_client(account_id).connected();
    } catch (...) {
        return false;
    }
}

// Compares the live sign-in states with those last written to the selector, without rebuilding it.
// If A and B were shown as connected and signed out, and B has since signed in, the second
// comparison returns true. Changed labels and the connecting mark are not part of the comparison.
bool AccountsWorkflow::sign_in_states_changed() {
    const auto& accounts = shell_.settings().accounts;
    // This check also guards the loop: with equal sizes, the index is valid in both lists.
    if (accounts.size() != shown_sign_in_states_.size()) {
        return true;
    }
    for (std::size_t i = 0; i < accounts.size(); ++i) {
        const auto& [id, connected] = shown_sign_in_states_[i];
        if (accounts[i].id != id || _client_connected(id) != connected) {
            return true;
        }
    }
    return false;
}

void AccountsWorkflow::change_active_account(int index) {
    // A combo box reports -1 when its selection is cleared, which is no choice of an account.
    if (index < 0) {
        return;
    }
    const QVariant data = account_selector_->currentData();
    // An item without a string id leaves the active account as it is.
    if (data.typeId() != QMetaType::QString) {
        return;
    }
    _set_active_account(to_utf8(data.toString()));
    shell_.refresh_selected_account_view();
}

void AccountsWorkflow::_refresh_views() {
    shell_.refresh_accounts();
    shell_.refresh_selected_account_view();
}

// Outside a packaged build, the environment variable wins, then the bundled file, then a file the
// user picks. A packaged build accepts the bundled file alone and throws when it is absent. An
// empty result means that no file was picked.
std::string AccountsWorkflow::_oauth_json_path(bool packaged) {
    const std::string asset =
        resources::asset_path({std::string_view(meta::OFFICIAL_OAUTH_CLIENT_FILENAME)});
    if (!packaged) {
        const auto named = platform::get_environment_variable(CLIENT_FILE_VARIABLE);
        // A variable that is set but empty counts as not set. A named path is returned without
        // checking that the file exists.
        if (named && !named->empty()) {
            return *named;
        }
    }
    if (file_exists(asset)) {
        return asset;
    }
    // An installed copy must not fall through to the dialog below, which is meant for developers.
    if (packaged) {
        throw config::ValueError(setup_missing_message());
    }
    return to_utf8(shell_.dialogs().get_open_file_name(
        shell_.window(),
        QStringLiteral("Choose Google OAuth client_secret.json (developer fallback)"),
        QDir::homePath(), QStringLiteral("JSON files (*.json)")));
}

// Callers can simply return on nullopt: a setup error has already been logged and shown here, and
// an abandoned file dialog needs no message.
std::optional<std::string> AccountsWorkflow::_client_file_for_sign_in() {
    std::string path;
    try {
        path = _oauth_json_path();
    } catch (const std::exception& error) {
        shell_.add_error("Google OAuth setup is missing", error);
        shell_.dialogs().critical(shell_.window(), QStringLiteral("Google setup missing"),
                                  to_qstring(error.what()));
        return std::nullopt;
    }
    // An empty path is not an error, so it ends the flow without a box.
    if (path.empty()) {
        return std::nullopt;
    }
    return path;
}

// Shared by adding and reconnecting: runs the client's connect on a worker and passes the outcome
// to `done` or the error text to `failed`. The client is held by plain pointer, so it must not be
// forgotten before one of them runs. When the task cannot start, `failed` runs before this method
// returns.
void AccountsWorkflow::_sign_in(AccountClient& client, const std::string& client_file,
                                std::function<void(const SignedIn&)> done,
                                std::function<void(const std::string&)> failed) {
    // A browser error left from an earlier run would otherwise replace the error text of this one.
    browser_failure_.reset();
    AccountClient* signing_in = &client;
    // The opener runs on the sign-in thread; the browser is the GUI thread's,
    // and the sign-in never waits for it.
    auto open_browser = [this](const std::string& url) {
        // Posting returns without waiting for the page to open, so a slow browser start does not
        // hold up the worker.
        sign_in_task_.post([this, url] { _open_sign_in_page(url); });
    };
    // Cancel ends the sign-in at once; it then reports as a failed sign-in.
    try {
        sign_in_task_.start(
            "google-sign-in", QStringLiteral("Google sign-in"), QString::fromUtf8(WAIT_TEXT),
            [signing_in, client_file, open_browser](std::stop_token stop) {
                SignedIn outcome;
                outcome.label = signing_in->connect(client_file, open_browser, stop);
                // Asked only after connect has returned, and still on the worker, so that both
                // values describe the same attempt.
                outcome.unusable_saved = signing_in->unusable_saved_sign_in();
                return outcome;
            },
            [done](const SignedIn& outcome) { done(outcome); },
            [this, failed](const std::string& error) { failed(browser_failure_.value_or(error)); });
    } catch (const std::exception& error) {
        failed(error.what());
        return;
    }
    shell_.refresh_status();
}

// Runs on the GUI thread through the post made in _sign_in. An exception while opening counts as a
// browser that did not open.
void AccountsWorkflow::_open_sign_in_page(const std::string& url) {
    bool opened = false;
    try {
        opened = shell_.dialogs().open_url(QUrl(to_qstring(url)));
    } catch (...) {
        opened = false;
    }
    if (!opened) {
        // The text is stored before the stop is requested, because the stopped sign-in then
        // reports an error of its own and _sign_in prefers this one. Without the stop, the wait
        // would go on although the user has no page to sign in on.
        browser_failure_ = "The web browser could not be opened for the Google sign-in.";
        sign_in_task_.request_stop();
    }
}

// Signs in under a fresh id first and touches the settings only in _finish_add, once the label is
// known. Until then the new account exists only as a client and, possibly, a token file.
void AccountsWorkflow::add_account() {
    if (busy() || !shell_.ensure_not_running(ADD_DETAIL)) {
        return;
    }
    const auto client_file = _client_file_for_sign_in();
    if (!client_file) {
        return;
    }
    // Needed before the sign-in, since the client and the token file are both found by this id.
    const std::string account_id = config::new_account_id();
    AccountClient* client = nullptr;
    try {
        client = &shell_.drive_client(account_id);
    } catch (const std::exception& error) {
        _fail_add(account_id, error.what());
        return;
    }
    // Noted before the sign-in, which may move token.json to the new account's own file;
    // afterwards its earlier presence could no longer be seen.
    const bool took_legacy = file_exists(config::token_path());
    _sign_in(
        *client, *client_file,
        [this, account_id, took_legacy](const SignedIn& outcome) {
            _finish_add(account_id, outcome, took_legacy);
        },
        [this, account_id](const std::string& error) { _fail_add(account_id, error); });
}

// Ends an add in one of three ways: refused because the account has no name, dropped in favour of
// a saved account, or stored as a new one. An exception on the way leads to _fail_add, which
// removes the new client and its token file.
void AccountsWorkflow::_finish_add(const std::string& account_id, const SignedIn& outcome,
                                   bool took_legacy) {
    config::Settings& settings = shell_.settings();
    const std::string previous_active = settings.active_account_id;
    const std::string& label = outcome.label;
    try {
        if (label == UNREAD_LABEL) {
            // An account is known by its address; without it, it could be a
            // second copy of a saved one.
            if (took_legacy) {
                // Must come before _fail_add, which deletes the token file under the new id and
                // the old sign-in with it.
                _give_back_legacy_sign_in(account_id);
            }
            _fail_add(account_id, UNNAMED_ADD);
            return;
        }
        // Labels are compared without regard to case, so the same account written in other
        // capitals is not added twice.
        const auto existing = std::find_if(
            settings.accounts.begin(), settings.accounts.end(),
            [&](const auto& account) { return equal_case_folded(account.label, label); });
        if (existing != settings.accounts.end()) {
            // The saved account keeps its own sign-in; only the new one goes.
            // A sign-in taken over from token.json was the saved account's
            // own, still waiting there to be restored: it moves back to it.
            const auto own = platform::path_from_utf8(config::token_path_for(existing->id));
            const auto taken = platform::path_from_utf8(config::token_path_for(account_id));
            std::error_code ignored;
            // The file moves only when the saved account has no token file yet, so an existing
            // sign-in is not overwritten.
            if (took_legacy && !std::filesystem::exists(own, ignored) &&
                std::filesystem::exists(taken, ignored)) {
                std::filesystem::rename(taken, own, ignored);
            }
            // Comes after the move above; in the other order the sign-in to be handed back would
            // already be deleted.
            _drop_new_client(account_id);
            // The user meant to have this account, so the saved entry is selected in place of a
            // new one.
            settings.active_account_id = existing->id;
            // Logged when it fails; only the selection changed.
            shell_.save_settings_or_log();
            _refresh_views();
            shell_.dialogs().information(shell_.window(), QStringLiteral("Already added"),
                                         to_qstring(label + " is already saved in the app."));
            return;
        }
        settings.accounts.push_back(config::make_account_entry(label, account_id));
        settings.active_account_id = account_id;
        // The result is checked here because an unsaved account would be lost at the next start
        // while its token file stayed behind. With A saved and active, a failed save of B leaves A
        // alone and active again, and the throw below lets _fail_add delete B's token.
        if (!shell_.save_settings()) {
            // Nothing stays that the settings file does not hold.
            std::erase_if(settings.accounts,
                          [&](const auto& account) { return account.id == account_id; });
            settings.active_account_id = previous_active;
            throw std::runtime_error("The new account could not be saved in the settings.");
        }
        _refresh_views();
        _log_replaced_sign_in(label, outcome);
        shell_.add_message("Added Google account: " + label);
    } catch (const std::exception& error) {
        _fail_add(account_id, error.what());
    }
}

// Undoes the move of token.json to the new account. It does nothing when a file already stands at
// the old place or when the new account has no token file.
void AccountsWorkflow::_give_back_legacy_sign_in(const std::string& account_id) {
    const auto legacy = platform::path_from_utf8(config::token_path());
    const auto taken = platform::path_from_utf8(config::token_path_for(account_id));
    std::error_code ignored;
    if (!std::filesystem::exists(legacy, ignored) && std::filesystem::exists(taken, ignored)) {
        std::filesystem::rename(taken, legacy, ignored);
    }
}

void AccountsWorkflow::_log_replaced_sign_in(const std::string& label, const SignedIn& outcome) {
    // The outcome carries a reason only when a saved sign-in was found unusable, so a plain
    // sign-in logs nothing here.
    if (outcome.unusable_saved) {
        shell_.add_message(
            "The saved Google sign-in of " + label +
            " could not be used, so the new one replaced it: " + *outcome.unusable_saved);
    }
}

// Cleans up first and reports afterwards. A failed cleanup is logged on its own and does not
// replace the error that ended the add, which is the one shown in the box.
void AccountsWorkflow::_fail_add(const std::string& account_id, const std::string& error) {
    try {
        _drop_new_client(account_id);
    } catch (const std::exception& drop_error) {
        shell_.add_error(CONNECTION_FAILED, drop_error);
    }
    shell_.add_error(CONNECTION_FAILED, std::runtime_error(error));
    _refresh_views();
    shell_.dialogs().critical(shell_.window(), QString::fromUtf8(CONNECTION_FAILED),
                              to_qstring(error));
}

// Removes what an add leaves outside the settings: the client and the token file. A missing file
// is no error, because remove then returns false without setting the code, so this also works when
// the sign-in never wrote one or when the cleanup runs a second time.
void AccountsWorkflow::_drop_new_client(const std::string& account_id) {
    shell_.forget_drive_client(account_id);
    std::error_code error;
    std::filesystem::remove(platform::path_from_utf8(config::token_path_for(account_id)), error);
    if (error) {
        throw std::runtime_error("The new account's saved Google sign-in could not be deleted: " +
                                 error.message());
    }
}

// Signs in again under the id the account already has, so its entry, folders and history stay
// attached. Whether the same Google account signed in is known only afterwards and is checked in
// _finish_reconnect.
void AccountsWorkflow::reconnect_account() {
    if (busy() || !shell_.ensure_not_running(ADD_DETAIL)) {
        return;
    }
    const config::AccountSettings* account = _current_account();
    if (account == nullptr) {
        show_select_account(shell_);
        return;
    }
    // Copied because the callbacks run later, when the pointer into the settings may no longer
    // hold; they look the account up by this id.
    const std::string account_id = account->id;
    const auto client_file = _client_file_for_sign_in();
    if (!client_file) {
        return;
    }
    AccountClient* client = nullptr;
    try {
        client = &shell_.drive_client(account_id);
    } catch (const std::exception& error) {
        _fail_reconnect(error.what());
        return;
    }
    _sign_in(
        *client, *client_file,
        [this, account_id](const SignedIn& outcome) { _finish_reconnect(account_id, outcome); },
        [this](const std::string& error) { _fail_reconnect(error); });
}

// Accepts the new sign-in when its label matches the saved one or could not be read, and refuses
// it when it names another account. All errors thrown inside end in _fail_reconnect.
void AccountsWorkflow::_finish_reconnect(const std::string& account_id, const SignedIn& outcome) {
    const std::string& label = outcome.label;
    try {
        auto& accounts = shell_.settings().accounts;
        const auto account = std::find_if(accounts.begin(), accounts.end(),
                                          [&](const auto& item) { return item.id == account_id; });
        if (account == accounts.end()) {
            throw std::runtime_error("The Google account is no longer saved in the app.");
        }
        // An identity that could not be read is no other account: the new
        // sign-in stays and the account keeps its label.
        const bool unread = label == UNREAD_LABEL;
        // If the saved label is X, then X in other capitals, an empty label and the unread one
        // pass, while Y is refused.
        if (!unread && !label.empty() && !equal_case_folded(label, account->label)) {
            // The token file now holds the other Google account's sign-in.
            shell_.drive_client(account_id).disconnect();
            // The entry keeps its label and folders but is signed out now, so the user can
            // reconnect with the right account.
            throw std::runtime_error(SAME_EMAIL);
        }
        if (!label.empty() && label != UNREAD_LABEL) {
            // Stores the spelling Google returned, which may differ from the saved one in case.
            account->label = label;
        }
        if (!shell_.save_settings()) {
            throw std::runtime_error("The account could not be saved in the settings.");
        }
        _refresh_views();
        _log_replaced_sign_in(account->label, outcome);
        shell_.add_message("Reconnected Google account: " + account->label);
    } catch (const std::exception& error) {
        _fail_reconnect(error.what());
    }
}

// Unlike _fail_add, this removes neither the client nor the account's entry. The views are
// refreshed before the box, so the window behind it already shows the current state.
void AccountsWorkflow::_fail_reconnect(const std::string& error) {
    shell_.add_error("Google Drive reconnection failed", std::runtime_error(error));
    _refresh_views();
    shell_.dialogs().critical(shell_.window(), QString::fromUtf8(CONNECTION_FAILED),
                              to_qstring(error));
}

// Deletes the sign-in and forgets the Drive destination, but keeps the account, its source folders
// and its upload history. The settings change only in _finish_disconnect, after the worker has
// deleted the sign-in.
void AccountsWorkflow::disconnect_drive() {
    if (busy() ||
        !shell_.ensure_not_running(
            "Stop monitoring before disconnecting a Google account, then start it again.")) {
        return;
    }
    config::AccountSettings* account = _current_account();
    if (account == nullptr) {
        show_select_account(shell_);
        return;
    }
    const QString text = to_qstring(
        "This removes the saved Google sign-in and selected Drive destination for " +
        account->label +
        " on this PC.\n\nThat account's source folders will stay in the app, but syncing cannot "
        "continue until you sign in again and choose a destination.\n\nYour local source folders "
        "and Google Drive files will remain untouched.\n\nDo you want to continue?");
    // Cancel is the default button, and any answer other than Yes leaves the account untouched.
    if (shell_.dialogs().question(
            shell_.window(), QStringLiteral("Disconnect selected Google account?"), text,
            QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Cancel) != QMessageBox::Yes) {
        return;
    }
    const std::string account_id = account->id;
    try {
        AccountClient* client = &shell_.drive_client(account_id);
        // The worker gets its own share of the database, which keeps it alive until the work ends.
        // The folder id is copied into the work as well, so the worker does not read the settings.
        std::shared_ptr<SyncDatabase> database = shell_.database();
        // Cancel counts until the deletion begins; a deleted sign-in is not
        // brought back, so the disconnect then goes on to its end.
        account_task_.start(
            "account-disconnect", QStringLiteral("Disconnect selected Google account"),
            QStringLiteral("Removing the saved Google sign-in\u2026"),
            [client, database, account_id, folder = account->drive_folder_id](
                std::stop_token stop) -> std::optional<std::string> {
                // The last point at which Cancel has an effect. The throw leads to the failure
                // callback, where cancelled_by_user() selects the quiet ending.
                if (stop.stop_requested()) throw std::runtime_error("Cancelled.");
                client->disconnect();
                // Without a chosen destination there is no folder to remember for the history.
                if (folder.empty()) return std::nullopt;
                try {
                    // The history stays, and with it the folder it belongs
                    // to, so that choosing that folder again uploads nothing
                    // twice.
                    database->keep_history_destination(account_id, folder);
                } catch (const std::exception& error) {
                    // Returned as a result rather than thrown: the sign-in is already deleted, so
                    // the disconnect has to be completed in the settings all the same.
                    return std::string(error.what());
                }
                return std::nullopt;
            },
            [this, account_id](const std::optional<std::string>& not_kept) {
                _finish_disconnect(account_id, not_kept);
            },
            [this](const std::string& error) {
                _fail_account_step(DISCONNECT_FAILED, DISCONNECT_CANCELLED, error);
            });
    } catch (const std::exception& error) {
        _fail_account_step(DISCONNECT_FAILED, DISCONNECT_CANCELLED, error.what());
        return;
    }
    shell_.refresh_status();
}

// `not_kept` holds the error text when the history's destination could not be recorded. It is
// logged, and the disconnect goes on.
void AccountsWorkflow::_finish_disconnect(const std::string& account_id,
                                          const std::optional<std::string>& not_kept) {
    if (not_kept) {
        // Choosing the folder again then starts a new history, whose files
        // take over their Drive copies.
        shell_.add_error("Could not keep the destination of the upload history",
                         std::runtime_error(*not_kept));
    }
    auto& accounts = shell_.settings().accounts;
    const auto account = std::find_if(accounts.begin(), accounts.end(),
                                      [&](const auto& item) { return item.id == account_id; });
    // With no entry left there is no destination to clear, so only the views are brought up to
    // date.
    if (account == accounts.end()) {
        _refresh_views();
        return;
    }
    account->drive_folder_id.clear();
    account->drive_folder_name.clear();
    // Switched off even if other accounts are still signed in, whereas _finish_removal does so
    // only when no account is left.
    shell_.settings().monitoring_enabled = false;
    const std::string label = account->label;
    // Logged when it fails; the sign-in is gone either way, and the next
    // start cannot monitor without it.
    shell_.save_settings_or_log();
    _refresh_views();
    shell_.add_message("Google Drive disconnected for " + label + ". Source folders were kept.");
}

// The common failure end of disconnecting and removing. The task's flag, not the error text, tells
// a cancel from a failure, so the wording of the thrown error does not matter here.
void AccountsWorkflow::_fail_account_step(const std::string& what, const std::string& cancelled,
                                          const std::string& error) {
    if (account_task_.cancelled_by_user()) {
        // The user chose it, before anything was deleted: no box.
        shell_.add_message(cancelled);
        _refresh_views();
        return;
    }
    shell_.add_error(what, std::runtime_error(error));
    _refresh_views();
    shell_.dialogs().critical(shell_.window(), to_qstring(what), to_qstring(error));
}

// Deletes the sign-in and the sync history on a worker, then the settings entry in
// _finish_removal. If the worker fails, the entry is still there and the user can start the
// removal again.
void AccountsWorkflow::remove_account() {
    if (busy() || !shell_.ensure_not_running(
                      "Stop monitoring before removing a Google account, then start it again.")) {
        return;
    }
    config::AccountSettings* account = _current_account();
    if (account == nullptr) {
        show_select_account(shell_);
        return;
    }
    const QString text = to_qstring(
        "This removes " + account->label +
        ", its Drive destination, and its source-folder mappings from this PC.\n\nIt will not "
        "delete your local folders or any Google Drive files.\n\nDo you want to continue?");
    if (shell_.dialogs().question(
            shell_.window(), QStringLiteral("Remove selected Google account?"), text,
            QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Cancel) != QMessageBox::Yes) {
        return;
    }
    const std::string account_id = account->id;
    // The success message needs the label after the entry has been erased, so it is copied along
    // with the id.
    const std::string label = account->label;
    try {
        AccountClient* client = &shell_.drive_client(account_id);
        std::shared_ptr<SyncDatabase> database = shell_.database();
        account_task_.start(
            "account-remove", QStringLiteral("Remove selected Google account"),
            QStringLiteral("Removing the account's sign-in and sync history\u2026"),
            [client, database, account_id](std::stop_token stop) {
                // A stop is honoured only here, before the first deletion; between the two steps
                // below it is not looked at again.
                if (stop.stop_requested()) throw std::runtime_error("Cancelled.");
                // The sign-in goes first: a token file that cannot be deleted
                // stops the removal before the history is gone, so the account
                // stays whole. Once begun, both steps run: a history kept
                // without its sign-in would be worth nothing.
                client->disconnect();
                database->clear_account(account_id);
            },
            [this, account_id, label] { _finish_removal(account_id, label); },
            // The account stays, so that removing it can be tried again.
            [this](const std::string& error) {
                _fail_account_step(REMOVAL_FAILED, REMOVAL_CANCELLED, error);
            });
    } catch (const std::exception& error) {
        _fail_account_step(REMOVAL_FAILED, REMOVAL_CANCELLED, error.what());
        return;
    }
    shell_.refresh_status();
}

// Runs after the worker has finished with the client, which is why the client can be forgotten
// here and not earlier.
void AccountsWorkflow::_finish_removal(const std::string& account_id, const std::string& label) {
    shell_.forget_drive_client(account_id);
    config::Settings& settings = shell_.settings();
    std::erase_if(settings.accounts, [&](const auto& item) { return item.id == account_id; });
    // With A and B saved and A active, removing A makes B active; removing B as well leaves the
    // active id empty. Removing an account that is not active keeps the selection.
    if (settings.active_account_id == account_id) {
        settings.active_account_id =
            settings.accounts.empty() ? std::string() : settings.accounts.front().id;
    }
    // Monitoring has nothing to work on without accounts; with others left, its setting stays as
    // it was.
    if (settings.accounts.empty()) {
        settings.monitoring_enabled = false;
    }
    // Logged when it fails; the account's sign-in and history are gone, so
    // an account the file still holds starts signed out.
    shell_.save_settings_or_log();
    _refresh_views();
    shell_.add_message("Removed Google account: " + label);
}

}  // namespace corvane::app
