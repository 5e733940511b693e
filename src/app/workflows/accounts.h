#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/background_task.h"
#include "app/waited_task.h"
#include "app/workflows/shell.h"
#include "core/install/meta.h"

class QComboBox;

namespace corvane::app {

// Google accounts: restoring saved sign-ins, the account selector, and
// adding, reconnecting, disconnecting and removing accounts.
class AccountsWorkflow {
public:
    // A development run may name its OAuth client file here; it wins over
    // the asset so that a run against the emulator never uses a real client.
    static constexpr const char* CLIENT_FILE_VARIABLE = "CORVANE_DEV_OAUTH_CLIENT_FILE";

    AccountsWorkflow(Shell& shell, QComboBox* account_selector);
    // Ends the work in progress first.
    ~AccountsWorkflow();

    AccountsWorkflow(const AccountsWorkflow&) = delete;
    AccountsWorkflow& operator=(const AccountsWorkflow&) = delete;

    // Restores every saved sign-in on the "sign-in-restore" thread, one
    // account after the other; an account shows as connecting until its
    // turn is over. `finished` runs on the GUI thread once all have had
    // their turn (at once when there is no account; never after a cancel).
    void restore_saved_connections(std::function<void()> finished = {});
    void refresh_accounts();
    // True when a client's sign-in state is no longer what the selector shows
    // (Google refused a sign-in while it was in use, for one).
    bool sign_in_states_changed();
    void change_active_account(int index);

    void add_account();
    void reconnect_account();
    void disconnect_drive();
    void remove_account();

    // True while a browser sign-in runs on its worker thread.
    bool sign_in_in_progress() const { return sign_in_task_.busy(); }
    // True while the start-up restore runs.
    bool restore_in_progress() const { return restore_task_.busy(); }
    // True while the restore has not reached this account yet or is at it.
    bool connecting(const std::string& account_id) const;
    // True while any work of this workflow holds an account's client: the
    // restore, a sign-in, a disconnect or a removal.
    bool busy() const {
        return sign_in_task_.busy() || restore_task_.busy() || account_task_.busy();
    }
    // Ends all of that without reporting it (exit, reset).
    void cancel_background_work();

    config::AccountSettings* _current_account();
    void _set_active_account(const std::string& account_id);
    // The OAuth client file: the asset when it exists, else in a development
    // run the file named by CLIENT_FILE_VARIABLE or the one the user picks
    // (empty when cancelled). The packaged build without the asset throws
    // config::ValueError with the reinstall message.
    std::string _oauth_json_path(bool packaged = meta::IS_PACKAGED_BUILD);

private:
    // What a sign-in thread hands back: the label, and why the saved sign-in
    // could not be used when the browser replaced it.
    struct SignedIn {
        std::string label;
        std::optional<std::string> unusable_saved;
    };

    // The client file for a sign-in, or nothing after telling the user why
    // (or when the user cancelled the file dialog).
    std::optional<std::string> _client_file_for_sign_in();
    // Runs `connect` on the sign-in thread while the wait notice shows.
    void _sign_in(AccountClient& client, const std::string& client_file,
                  std::function<void(const SignedIn&)> done,
                  std::function<void(const std::string&)> failed);
    void _open_sign_in_page(const std::string& url);
    // `took_legacy`: the older layout's token.json existed when the sign-in
    // began, so the sign-in may have taken it over.
    void _finish_add(const std::string& account_id, const SignedIn& outcome, bool took_legacy);
    // A new account's sign-in that came from the older layout's token.json
    // goes back there when the account is not added.
    void _give_back_legacy_sign_in(const std::string& account_id);
    // The activity line that says why a saved sign-in was replaced.
    void _log_replaced_sign_in(const std::string& label, const SignedIn& outcome);
    void _fail_add(const std::string& account_id, const std::string& error);
    // Forgets a new account's client and deletes only its own token file:
    // a legacy token.json that another account still reads stays.
    void _drop_new_client(const std::string& account_id);
    void _finish_reconnect(const std::string& account_id, const SignedIn& outcome);
    bool _client_connected(const std::string& account_id);
    void _fail_reconnect(const std::string& error);
    void _restored(const std::string& account_id, const std::optional<std::string>& label);
    void _finish_restore(const std::function<void()>& finished);
    // `not_kept`: why the history's folder could not be kept, when it could not.
    void _finish_disconnect(const std::string& account_id,
                            const std::optional<std::string>& not_kept);
    void _finish_removal(const std::string& account_id, const std::string& label);
    // A disconnect's or removal's failure, or the user's Cancel of it.
    void _fail_account_step(const std::string& what, const std::string& cancelled,
                            const std::string& error);
    void _refresh_views();

    Shell& shell_;
    QComboBox* account_selector_;
    // Each account's connected state as the selector last showed it.
    std::vector<std::pair<std::string, bool>> shown_sign_in_states_;
    // Why the sign-in page could not be shown, when it could not.
    std::optional<std::string> browser_failure_;
    // The accounts the restore has not finished with yet.
    std::set<std::string> restoring_;
    bool restore_changed_labels_ = false;
    // Last, so that they are cancelled before the members above go.
    WaitedTask sign_in_task_;
    BackgroundTask restore_task_;
    // A disconnect or a removal: deleting the sign-in and the history.
    WaitedTask account_task_;
};

}  // namespace corvane::app
