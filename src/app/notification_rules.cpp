/*
 * Turns a snapshot of counters into the balloons due now and remembers what it has announced, so
 * the same state fed in twice gives nothing the second time. The failure balloon is armed again
 * once nothing is retrying, while a folder's completion is told once per account and source pair
 * for the object's lifetime.
 */
#include "app/notification_rules.h"

#include "core/base/paths.h"

namespace corvane::app {

std::string grouped_count(std::int64_t count) {
    std::string digits = std::to_string(count < 0 ? -count : count);
    // Commas go in from the right, so the places still to come do not shift: 1234567 gets one at
    // 4, then at 1.
    for (auto at = static_cast<std::ptrdiff_t>(digits.size()) - 3; at > 0; at -= 3) {
        digits.insert(static_cast<std::size_t>(at), ",");
    }
    return count < 0 ? "-" + digits : digits;
}

std::vector<Balloon> NotificationRules::update(const NotificationInputs& in) {
    std::vector<Balloon> balloons;
    if (in.retrying <= 0) {
        // Cleared: the next failure is news again.
        failing_shown_ = false;
    } else if (in.running && !failing_shown_) {
        // Set only along with a balloon, so failures seen while monitoring is stopped are still
        // announced once it runs.
        failing_shown_ = true;
        const std::string files =
            in.retrying == 1 ? "1 file" : grouped_count(in.retrying) + " files";
        balloons.push_back(
            {"Uploads failing", files + " could not be uploaded and will be retried."});
    }
    if (in.running && in.queued == 0) {
        for (const auto& folder : in.folders) {
            if (!folder.first_sync || folder.uploaded <= 0) continue;
            // The insert is also the test: it fails for a pair already announced.
            if (!backed_up_.insert({folder.account_id, folder.source_root}).second) continue;
            const std::string files =
                folder.uploaded == 1 ? "1 file" : grouped_count(folder.uploaded) + " files";
            balloons.push_back({"Backup complete", "Backed up " + files + " from " +
                                                       paths::last_segment(folder.source_root)});
        }
    }
    return balloons;
}

}  // namespace corvane::app
