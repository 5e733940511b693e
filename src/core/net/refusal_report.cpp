#include "core/net/refusal_report.h"

#include <mutex>
#include <set>

namespace corvane::net {

namespace {

struct Reports {
    std::mutex mutex;
    RefusalReporter reporter;
    std::set<std::string, std::less<>> reported;
};

Reports& reports() {
    static Reports instance;
    return instance;
}

}  // namespace

void set_refusal_reporter(RefusalReporter reporter) {
    Reports& state = reports();
    std::lock_guard lock(state.mutex);
    state.reporter = std::move(reporter);
}

void report_refused_connection(std::string_view use) {
    Reports& state = reports();
    // Held while reporting, so that removing the reporter waits for a report in progress.
    std::lock_guard lock(state.mutex);
    if (!state.reporter || state.reported.contains(use)) return;
    state.reported.emplace(use);
    try {
        state.reporter("Refused a connection from another user to " + std::string(use));
    } catch (...) {
        // A report that cannot be delivered must not end the server.
    }
}

void reset_refusal_reports_for_tests() {
    Reports& state = reports();
    std::lock_guard lock(state.mutex);
    state.reported.clear();
}

}  // namespace corvane::net
