#include "app/main_window.h"

namespace corvane::app {

// Filled in by the support bundle and reset workflows.
void MainWindow::export_support_bundle() {}
void MainWindow::reset_local_data() {}

}  // namespace corvane::app
