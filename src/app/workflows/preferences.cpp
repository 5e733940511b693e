#include "app/workflows/preferences.h"

namespace corvane::app {

PreferencesWorkflow::PreferencesWorkflow(Shell& shell, Widgets widgets)
    : shell_(shell), widgets_(widgets) {}

// Filled in by the preferences workflow.
void PreferencesWorkflow::change_autostart(bool) {}
void PreferencesWorkflow::change_quiet_setting(bool) {}
void PreferencesWorkflow::change_auto_update_setting(bool) {}
void PreferencesWorkflow::change_existing_setting(bool) {}

}  // namespace corvane::app
