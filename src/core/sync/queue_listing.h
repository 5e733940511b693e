#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace corvane {

// One row of the upload queue as the queue window lists it.
struct QueuedUpload {
    std::string account_id;
    std::string local_path;
    double due_at = 0.0;
    int attempts = 0;
    std::string last_error;
    std::optional<std::int64_t> size;  // as queued; none for rows of earlier versions
};

// The whole upload queue, failing rows first, then by due time, read through
// a read-only connection of its own: the reader never takes the database's
// lock, so neither the sync worker nor the status line waits for it (under
// WAL a reader does not block the writer). A requested stop ends the read
// early with what was read so far. Throws DatabaseError when the file cannot
// be read (missing included).
std::vector<QueuedUpload> read_upload_queue(const std::string& database_path,
                                            std::stop_token stop = {});

}  // namespace corvane
