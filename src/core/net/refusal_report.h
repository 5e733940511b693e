#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace corvane::net {

// Connections from another user's process that a loopback server closed
// unread reach the activity log once per use and session: the first one for
// a use is handed to the reporter the shell installs, later ones are not.
using RefusalReporter = std::function<void(const std::string& message)>;

// Installs the reporter; an empty one removes it. Once this returns, the
// previous reporter is not running and will not be called again.
void set_refusal_reporter(RefusalReporter reporter);

// "Refused a connection from another user to {use}", once per `use` while a
// reporter is installed. Any thread.
void report_refused_connection(std::string_view use);

// Forgets which uses were reported, so that a test sees the first report again.
void reset_refusal_reports_for_tests();

}  // namespace corvane::net
