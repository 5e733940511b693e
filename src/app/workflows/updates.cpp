#include "app/workflows/updates.h"

namespace corvane::app {

UpdatesWorkflow::UpdatesWorkflow(Shell& shell) : shell_(shell) {}

// Filled in by the update workflow.
void UpdatesWorkflow::check_for_updates(bool) {}
void UpdatesWorkflow::_schedule_auto_update_check() {}
void UpdatesWorkflow::_handle_update_check_finished(bool, const std::optional<UpdateInfo>&,
                                                    const std::string&) {}
void UpdatesWorkflow::_handle_update_download_finished(const UpdateInfo&,
                                                       const std::optional<std::string>&,
                                                       const std::string&) {}

}  // namespace corvane::app
