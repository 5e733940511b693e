#pragma once

#include <QTimer>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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
    // The poll of the picker's result.
    void check_picker_result();
    // Ends a picker session in progress (exit, reset, update hand-over).
    void stop_picker();

    // Stores the folder on the account. Another folder than the one the
    // account's history belongs to (its destination, or after a disconnect
    // the one it had) forgets that history first; a new name of the same
    // folder does not. Saves the settings and returns whether the history was
    // forgotten. Throws when it cannot be, leaving the destination as it was.
    bool _apply_drive_destination(config::AccountSettings& account, const std::string& folder_id,
                                  const std::string& folder_name);

    // The first non-empty value: the configuration table's rule.
    static std::string _first_configured(std::initializer_list<std::string_view> candidates);

    // The account whose picker session is open, if any.
    const std::optional<std::string>& picker_account_id() const { return picker_account_id_; }
    // The open picker, if any.
    const DriveFolderPicker* picker_session() const { return picker_session_.get(); }

private:
    // A development run's answer to a missing setting: the trimmed entry, or
    // nothing when the user cancelled or left it blank.
    std::optional<std::string> _ask_development_value(const QString& title, const QString& label);
    // The packaged build's report of a missing distribution value.
    void _report_missing_setup(const std::string& what);
    void _open_picker(config::AccountSettings& account, AccountClient& client,
                      const std::string& api_key, const std::string& project_number);
    void _log_applied(const std::string& first_line, const config::AccountSettings& account,
                      bool changed);

    Shell& shell_;
    std::unique_ptr<DriveFolderPicker> picker_session_;
    std::optional<std::string> picker_account_id_;
    // Owned here so no poll can run once the workflow is gone.
    QTimer poll_timer_;
};

}  // namespace corvane::app
