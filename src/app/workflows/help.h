#pragma once

#include "app/workflows/shell.h"

namespace corvane::app {

// The quick start guide and the product page.
class HelpWorkflow {
public:
    explicit HelpWorkflow(Shell& shell);

    void show_quick_start();
    void open_product_page();

private:
    Shell& shell_;
};

}  // namespace corvane::app
