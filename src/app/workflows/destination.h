#pragma once

#include <QTimer>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/waited_task.h"
#include "app/workflows/shell.h"
#include "core/google/picker.h"
#include "core/settings/config.h"

namespace corvane::app {

// The Drive destination of the selected account: choosing one through the
// folder picker (whose result the window polls), or creating one.
class DestinationWorkflow {
public:
    // How often the open picker is asked for its result.
    static constexpr int PICKER_POLL_MS = 500;

    explicit DestinationWorkflow(Shell& shell);
    ~DestinationWorkflow();  // stops the open picker
    DestinationWorkflow(const DestinationWorkflow&) = delete;
    DestinationWorkflow& operator=(const DestinationWorkflow&) = delete;

    void choose_destination();
    void create_destination();
    // Opens the selected account's destination folder in the browser.
    void open_in_drive();
    // The poll of the picker's result.
    void check_picker_result();
    // Ends a picker session in progress (exit, reset, update hand-over).
    void stop_picker();
    // True while a Drive folder is being created, the picker's token
    // fetched or a new destination's history forgotten.
    bool busy() const { return drive_task_.busy(); }
    // Ends that without reporting it, and the picker (exit, reset).
    void cancel_background_work();

    // For the worker, before a folder becomes the account's destination:
    // another folder than the one the account's history belongs to (its
    // destination `current_folder`, or after a disconnect the one the
    // database kept) forgets that history; a new name of the same folder
    // does not. Returns whether it did. Throws when it cannot, or when `stop`
    // ends it, leaving the history whole: the destination is stored only
    // after this, so a failure leaves the old one together with its history.
    static bool _forget_other_history(SyncDatabase& database, const std::string& account_id,
                                      const std::string& current_folder,
                                      const std::string& folder_id, std::stop_token stop);
    // On the GUI thread, once that has run: stores and saves the folder.
    void _store_destination(config::AccountSettings& account, const std::string& folder_id,
                            const std::string& folder_name);

    // The first non-empty value: the configuration table's rule.
    static std::string _first_configured(std::initializer_list<std::string_view> candidates);

    // The account whose picker session is open, if any.
    const std::optional<std::string>& picker_account_id() const { return picker_account_id_; }
    // The open picker, if any.
    const DriveFolderPicker* picker_session() const { return picker_session_.get(); }
    // The options of the pickers opened from now on (tests shorten its lifetime).
    void _set_picker_options(const PickerOptions& options) { picker_options_ = options; }

private:
    // A development run's answer to a missing setting: the trimmed entry, or
    // nothing when the user cancelled or left it blank.
    std::optional<std::string> _ask_development_value(const QString& title, const QString& label);
    // The packaged build's report of a missing distribution value.
    void _report_missing_setup(const std::string& what);
    // Takes the access token on the "drive-picker-token" thread, then opens the picker.
    void _open_picker(const std::string& account_id, AccountClient& client,
                      const std::string& api_key, const std::string& project_number);
    void _start_picker(const std::string& account_id, const std::string& api_key,
                       const std::string& project_number, const std::string& access_token);
    // What the creation's thread hands back: the folder, and whether the
    // account's history was forgotten for it.
    struct Created {
        std::string folder_id;
        bool history_reset = false;
    };
    void _finish_create(const std::string& account_id, const std::string& folder_name,
                        const Created& created);
    // Forgets the history for the picker's folder on the
    // "drive-destination-apply" thread, then stores the folder.
    void _apply_selection(const std::string& account_id, const PickerSelection& selection);
    // A failure of either Drive step: logged with `context`, shown as `title`,
    // unless the user cancelled it (then only logged).
    void _fail_drive_step(const std::string& context, const QString& title,
                          const std::string& cancelled, const std::string& error);
    void _log_applied(const std::string& first_line, const config::AccountSettings& account,
                      bool changed);

    Shell& shell_;
    PickerOptions picker_options_;
    std::unique_ptr<DriveFolderPicker> picker_session_;
    std::optional<std::string> picker_account_id_;
    // Owned here so no poll can run once the workflow is gone.
    QTimer poll_timer_;
    // Last, so that it is cancelled before the members above go: creating a
    // folder, taking the picker's token or applying its folder, one at a time.
    WaitedTask drive_task_;
};

}  // namespace corvane::app
