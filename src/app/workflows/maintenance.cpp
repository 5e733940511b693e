#include "app/workflows/maintenance.h"

namespace corvane::app {

MaintenanceWorkflow::MaintenanceWorkflow(Shell& shell) : shell_(shell) {}

// Filled in by the support bundle and reset workflows.
void MaintenanceWorkflow::export_support_bundle() {}
void MaintenanceWorkflow::reset_local_data() {}

}  // namespace corvane::app
