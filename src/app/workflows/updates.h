#pragma once

#include <optional>
#include <string>

#include "app/update_info.h"
#include "app/workflows/shell.h"

namespace corvane::app {

// Updates: the daily automatic check, the check the user asks for, the
// download and the hand-over to the installer.
class UpdatesWorkflow {
public:
    explicit UpdatesWorkflow(Shell& shell);

    void check_for_updates(bool interactive);
    // Arms the automatic check after start-up when one is due.
    void _schedule_auto_update_check();

    // The release offered by the last check, shown on the update button and tray.
    const std::optional<UpdateInfo>& pending_update() const { return pending_update_; }
    void set_pending_update(std::optional<UpdateInfo> update) {
        pending_update_ = std::move(update);
    }
    // True while a check or download runs.
    bool update_busy() const { return update_busy_; }

private:
    void _handle_update_check_finished(bool interactive, const std::optional<UpdateInfo>& update,
                                       const std::string& error);
    void _handle_update_download_finished(const UpdateInfo& update,
                                          const std::optional<std::string>& installer_path,
                                          const std::string& error);

    Shell& shell_;
    std::optional<UpdateInfo> pending_update_;
    bool update_busy_ = false;
};

}  // namespace corvane::app
