#pragma once

#include "app/workflows/shell.h"

namespace corvane::app {

// The activity header's two buttons: the support bundle export and the
// reset of the local data.
class MaintenanceWorkflow {
public:
    explicit MaintenanceWorkflow(Shell& shell);

    void export_support_bundle();
    void reset_local_data();

private:
    Shell& shell_;
};

}  // namespace corvane::app
