#include "app/main_window.h"

namespace corvane::app {

// Filled in by the preferences workflow.
void MainWindow::change_autostart(bool) {}
void MainWindow::change_quiet_setting(bool) {}
void MainWindow::change_auto_update_setting(bool) {}
void MainWindow::change_existing_setting(bool) {}

}  // namespace corvane::app
