#include "app/workflows/preferences.h"

#include <QCheckBox>
#include <QSignalBlocker>
#include <exception>

#include "app/qt_text.h"
#include "core/install/autostart.h"

namespace corvane::app {

PreferencesWorkflow::PreferencesWorkflow(Shell& shell, Widgets widgets)
    : shell_(shell), widgets_(widgets) {}

void PreferencesWorkflow::change_autostart(bool enabled) {
    try {
        autostart::set_enabled(enabled, shell_.settings().quiet_start);
    } catch (const std::exception& error) {
        if (widgets_.startup_checkbox != nullptr) {
            // Blocked, so putting the box back does not call this again.
            const QSignalBlocker blocker(widgets_.startup_checkbox);
            widgets_.startup_checkbox->setChecked(!enabled);
        }
        shell_.add_error("Startup setting failed", error);
        shell_.dialogs().warning(shell_.window(), QStringLiteral("Startup setting failed"),
                                 to_qstring(error.what()));
    }
}

void PreferencesWorkflow::change_quiet_setting(bool enabled) {
    shell_.settings().quiet_start = enabled;
    // Logged when it fails; the box shows the choice, which the next save writes.
    shell_.save_settings_or_log();
    if (widgets_.startup_checkbox == nullptr || !widgets_.startup_checkbox->isChecked()) {
        return;
    }
    try {
        // The registered command gains or loses "--quiet".
        autostart::set_enabled(true, enabled);
    } catch (const std::exception& error) {
        shell_.add_error("Quiet startup setting failed", error);
        shell_.dialogs().warning(shell_.window(), QStringLiteral("Quiet startup setting failed"),
                                 to_qstring(error.what()));
    }
}

void PreferencesWorkflow::change_auto_update_setting(bool enabled) {
    shell_.settings().auto_check_updates = enabled;
    // Logged when it fails; the box shows the choice, which the next save writes.
    shell_.save_settings_or_log();
    // Turning it off cancels nothing already scheduled.
    if (enabled) {
        shell_.schedule_auto_update_check();
    }
}

void PreferencesWorkflow::change_existing_setting(bool enabled) {
    // Read by the next monitoring start.
    shell_.settings().sync_existing_on_start = enabled;
    // Logged when it fails; the box shows the choice, which the next save writes.
    shell_.save_settings_or_log();
}

}  // namespace corvane::app
