#include "app/main_window.h"

namespace corvane::app {

// Filled in by the quick start guide and web links workflow.
void MainWindow::show_quick_start() {}
void MainWindow::open_product_page() {}

}  // namespace corvane::app
