/*
 * Puts a changed preference into effect at once: every handler but the autostart one stores and
 * saves the choice, and that one changes only the startup registration.
 */
#pragma once

#include "app/workflows/shell.h"

class QCheckBox;

namespace corvane::app {

// The four preference check boxes.
class PreferencesWorkflow {
public:
    struct Widgets {
        // When null, a quiet-start change is saved but not registered.
        QCheckBox* startup_checkbox = nullptr;
        QCheckBox* quiet_checkbox = nullptr;
        QCheckBox* auto_update_checkbox = nullptr;
        QCheckBox* existing_checkbox = nullptr;
    };

    PreferencesWorkflow(Shell& shell, Widgets widgets);

    void change_autostart(bool enabled);
    void change_quiet_setting(bool enabled);
    void change_auto_update_setting(bool enabled);
    void change_existing_setting(bool enabled);

private:
    Shell& shell_;
    Widgets widgets_;
};

}  // namespace corvane::app
