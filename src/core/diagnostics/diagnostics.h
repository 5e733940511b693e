#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The support bundle: redacted activity logs and a summary without personal
// data, in one ZIP file that the user sends to support. Knows nothing of the
// window; everything here keeps no state and runs on any thread.
namespace corvane::diagnostics {

// The redaction could not search the whole text (an engine error), so the
// text is not known to be free of personal details.
class RedactionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Replaces e-mail addresses, web and file addresses, local and network paths,
// credentials and secrets by fixed tokens, and drops what follows the ten
// activity phrases that name accounts, folders or files. `text` is UTF-8;
// invalid sequences come back as U+FFFD. Throws RedactionError; a requested
// stop ends it early with a std::runtime_error.
std::string redact_activity_text(std::string_view text, std::stop_token stop = {});

// The summary's sections by name ("application", "monitoring",
// "google_accounts"); each value is written as it is.
using DiagnosticSections = std::map<std::string, nlohmann::json>;

// Log names and texts, in the order the bundle holds them.
using ActivityLogs = std::vector<std::pair<std::string, std::string>>;

// The time of writing; tests pass a fixed one.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// What the window knows of one configured account, in the settings order.
struct AccountDiagnostics {
    bool connected_on_this_pc = false;          // its Drive client holds a session now
    bool drive_destination_configured = false;  // it has a destination folder id
    long long source_folder_mapping_count = 0;
};

struct DiagnosticValues {
    std::vector<AccountDiagnostics> accounts;
    long long queued_upload_count = 0;  // queue rows over all accounts
    bool monitoring_running = false;    // the sync engine runs
};

// The three sections built from plain values, with the program's name and
// version from the build constants. No label, address or path can get in.
DiagnosticSections diagnostic_sections(const DiagnosticValues& values);

// The logs to bundle: "activity.log" with the whole file at `log_path` when
// it exists, else `view_text` (the lines of this run); then
// "activity-previous.log" with the file at `previous_log_path`, only when it
// exists. Paths are UTF-8. Throws std::runtime_error with a readable message
// when an existing file cannot be read.
ActivityLogs support_activity_logs(const std::string& log_path,
                                   const std::string& previous_log_path,
                                   const std::string& view_text);

// "Corvane-support-20260304-050607.zip" for the local time of `when`.
std::string suggested_bundle_file_name(std::chrono::system_clock::time_point when);

// Writes the bundle to `destination` (UTF-8 path), creating missing parent
// folders: "README.txt", "diagnostics.json" and "logs/{last component of the
// name}" per log (a repeated name gets " (2)" before its extension), each
// redacted, every entry Deflate-compressed and stamped
// with the local time of writing. The archive is built whole before it is
// saved through a temporary file renamed over the destination, so a failure
// leaves any earlier file there untouched and no partial one. Returns
// `destination`. Throws RedactionError, or std::runtime_error with a readable
// message on file-system errors. A requested stop ends it early with a
// std::runtime_error, before anything is written.
std::string create_support_bundle(const std::string& destination,
                                  const DiagnosticSections& diagnostics,
                                  const ActivityLogs& activity_logs,
                                  const std::string& support_reference = {},
                                  const Clock& clock = {}, std::stop_token stop = {});

}  // namespace corvane::diagnostics
