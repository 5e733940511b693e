#include "app/workflows/help.h"

namespace corvane::app {

HelpWorkflow::HelpWorkflow(Shell& shell) : shell_(shell) {}

// Filled in by the quick start guide and web links workflow.
void HelpWorkflow::show_quick_start() {}
void HelpWorkflow::open_product_page() {}

}  // namespace corvane::app
