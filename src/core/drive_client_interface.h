#pragma once

#include <optional>
#include <stop_token>
#include <string>

namespace corvane {

// What the sync engine needs of an account's Drive connection. Each call
// blocks for as long as the network takes, retries transient failures itself
// and throws std::runtime_error with a readable message when it gives up.
// A requested stop (the stop token) ends a transfer early with an error.
class DriveClientInterface {
public:
    virtual ~DriveClientInterface() = default;

    // True when the client holds an authorised connection to Drive.
    virtual bool connected() const = 0;

    // Walks the segments of `drive_path` (split at "/" and "\", empty ones
    // skipped) from `parent_id`, finding or creating each folder; returns the
    // last id, or `parent_id` when there is no segment.
    virtual std::string ensure_folder_path(const std::string& drive_path,
                                           const std::string& parent_id,
                                           std::stop_token stop = {}) = 0;

    // The id of a folder of exactly this name directly inside the parent,
    // created when there is none.
    virtual std::string ensure_folder(const std::string& name, const std::string& parent_id,
                                      std::stop_token stop = {}) = 0;

    // With an existing id: replaces that file's content and returns the id.
    // Without: creates a file named like the local file inside the parent.
    virtual std::string upload(const std::string& local_path, const std::string& parent_id,
                               const std::optional<std::string>& existing_file_id,
                               std::stop_token stop = {}) = 0;
};

}  // namespace corvane
