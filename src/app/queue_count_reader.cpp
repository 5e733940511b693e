/*
 * Runs one count of the queue at a time and keeps its outcome. Requests made during a read are
 * only noted, so several fold into one further read, of the database given last. Results and
 * failures both end in _arrived, which stores them, starts the noted read and reports a
 * difference.
 */
#include "app/queue_count_reader.h"

#include <exception>

namespace corvane::app {

QueueCountReader::QueueCountReader(QObject* context, std::function<void()> changed)
    : context_(context), changed_(std::move(changed)) {}

void QueueCountReader::request(std::shared_ptr<SyncDatabase> database) {
    if (!database) {
        return;
    }
    database_ = std::move(database);
    if (task_.busy()) {
        again_ = true;
        return;
    }
    _start();
}

void QueueCountReader::cancel() {
    task_.cancel();
    again_ = false;
    database_.reset();
}

void QueueCountReader::_start() {
    try {
        // The work holds its own share of the database, so a later request or cancel cannot free
        // it during the read.
        task_.start(
            "queue-counts", context_,
            [database = database_](std::stop_token) { return database->queue_counts(); },
            [this](const Counts& counts) { _arrived(counts, {}); },
            [this](const std::string& error) {
                _arrived({}, error.empty() ? "The upload queue could not be read." : error);
            });
    } catch (const std::exception& error) {
        // No thread could be made; the next refresh tries again.
        _arrived({}, error.what());
    }
}

void QueueCountReader::_arrived(const Counts& counts, const std::string& error) {
    const bool changed = counts.pending != counts_.pending || counts.retrying != counts_.retrying ||
                         counts.bytes != counts_.bytes || counts.unsized != counts_.unsized ||
                         error != error_;
    counts_ = counts;
    error_ = error;
    if (again_ && !task_.busy()) {
        // Lowered before the start: a start that throws comes straight back here and would
        // otherwise try again without end.
        again_ = false;
        _start();
    }
    if (changed && changed_) {
        changed_();
    }
}

}  // namespace corvane::app
