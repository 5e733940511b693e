#pragma once

#include <QString>

namespace corvane::app {

// The quick start guide: one HTML page with its style block, built from a
// fixed template with the build constants put in. Needs no network.
QString quick_start_html();

}  // namespace corvane::app
