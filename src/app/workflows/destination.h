#pragma once

#include <optional>
#include <string>

#include "app/workflows/shell.h"

namespace corvane::app {

// The Drive destination of the selected account: choosing one through the
// folder picker (whose result the window polls), or creating one.
class DestinationWorkflow {
public:
    explicit DestinationWorkflow(Shell& shell);

    void choose_destination();
    void create_destination();
    // The poll of the picker's result.
    void check_picker_result();
    // Ends a picker session in progress (exit, reset).
    void stop_picker();

    // The account whose picker session is open, if any.
    const std::optional<std::string>& picker_account_id() const { return picker_account_id_; }

private:
    Shell& shell_;
    std::optional<std::string> picker_account_id_;
};

}  // namespace corvane::app
