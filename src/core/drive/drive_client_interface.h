#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/base/file_stamp.h"

namespace corvane {

// A resumable upload session: its address and the stamp of the content it
// was started for.
struct UploadSessionRecord {
    std::string address;
    FileStamp stamp;
};

// A file (not a folder) directly inside a Drive folder.
struct DriveFileEntry {
    std::string id;
    std::string name;
};

// Keeps one file's upload session durably, so that a later attempt asks
// Drive how far an earlier one got instead of starting a second file.
class UploadJournal {
public:
    virtual ~UploadJournal() = default;
    // The session an earlier attempt kept, if any.
    virtual std::optional<UploadSessionRecord> kept() = 0;
    // A new session; durable when this returns, before its first byte is sent.
    virtual void keep(const UploadSessionRecord& session) = 0;
    // The kept session is gone or not to be used.
    virtual void forget() = 0;
    // The kept session had finished for content the file no longer has:
    // `file_id` is the file's Drive copy of the content `stamp` describes.
    virtual void finished_earlier(const std::string& file_id, const FileStamp& stamp) = 0;
    // Drive has stored the first `stored` bytes of `total`: said after each
    // acknowledged chunk of a file larger than one chunk, for the progress
    // the window shows. Called on the uploading thread; must not block.
    virtual void acknowledged(std::uint64_t stored, std::uint64_t total) {
        (void)stored;
        (void)total;
    }
};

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

    // The same, with the session kept in `journal`: a kept session that
    // finished gives its file, one still open is resumed, and a new one is
    // kept before its first byte is sent. Every client implements it, so that
    // no wrapper can drop the journal and leave a second copy.
    virtual std::string upload_with_journal(const std::string& local_path,
                                            const std::string& parent_id,
                                            const std::optional<std::string>& existing_file_id,
                                            UploadJournal& journal, std::stop_token stop = {}) = 0;

    // The files, not folders and not trashed, directly inside the folder that
    // this program's access reaches (the files it created there), in Drive's
    // order.
    virtual std::vector<DriveFileEntry> list_files(const std::string& parent_id,
                                                   std::stop_token stop = {}) = 0;
};

}  // namespace corvane
