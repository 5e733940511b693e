#pragma once

#include <string_view>

namespace corvane::platform {

// Names the calling thread for debuggers, crash reports and process lists.
// Best effort: a name the system refuses leaves the thread unnamed. Linux
// keeps at most 15 bytes, so longer names are cut there.
void set_current_thread_name(std::string_view name);

}  // namespace corvane::platform
