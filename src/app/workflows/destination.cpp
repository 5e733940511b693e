#include "app/workflows/destination.h"

namespace corvane::app {

DestinationWorkflow::DestinationWorkflow(Shell& shell) : shell_(shell) {}

// Filled in by the Drive destination workflow.
void DestinationWorkflow::choose_destination() {}
void DestinationWorkflow::create_destination() {}
void DestinationWorkflow::check_picker_result() {}

void DestinationWorkflow::stop_picker() {
    // The picker session is stopped here once this workflow owns one.
    picker_account_id_.reset();
}

}  // namespace corvane::app
