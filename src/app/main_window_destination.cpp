#include "app/main_window.h"

namespace corvane::app {

// Filled in by the Drive destination workflow.
void MainWindow::choose_destination() {}
void MainWindow::create_destination() {}

}  // namespace corvane::app
