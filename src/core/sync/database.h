#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

namespace corvane {

class SqliteConnection;

// A failure of the database itself; the message is SQLite's own text.
class DatabaseError : public std::runtime_error {
public:
    explicit DatabaseError(const std::string& message, int code = 0)
        : std::runtime_error(message), code_(code) {}
    // SQLite's primary result code, 0 when there is none.
    int code() const { return code_; }
    // The file is not a database or its content is damaged (as opposed to
    // locked, unreachable or without room).
    bool damaged() const;

private:
    int code_ = 0;
};

// One queue row as a pass sees it. `due_at` is the row's due time at the
// moment of the snapshot, so the end of an upload can tell whether the row
// was re-dated meanwhile.
struct DueFile {
    std::string account_id;
    std::string local_path;
    int attempts = 0;
    double due_at = 0.0;
};

// One file map row.
struct MappedFile {
    std::string drive_file_id;
    double modified_time = 0.0;
    std::int64_t size = 0;
};

// A resumable upload session kept for a later attempt at the same file: its
// address and the size and modification time it was started for.
struct KeptUploadSession {
    std::string session_url;
    double modified_time = 0.0;
    std::int64_t size = 0;
};

// A damaged database file found at start-up: why, and the name (beside it)
// it was kept under.
struct DamagedDatabase {
    std::string reason;
    std::string aside_name;
};

class SyncDatabase;

// The database, and what was done when its file was damaged.
struct OpenedDatabase {
    std::shared_ptr<SyncDatabase> database;
    std::optional<DamagedDatabase> damaged;
};

// One finished file for `record_uploads`: its Drive file and the stamp it
// was uploaded (or found unchanged) with; the queue row goes only while its
// due time is still `expected_due_at`.
struct UploadRecord {
    std::string account_id;
    std::string local_path;
    std::string drive_file_id;
    double modified_time = 0.0;
    std::int64_t size = 0;
    std::optional<double> expected_due_at;
};

// One row for `enqueue_all`.
struct QueueEntry {
    std::string account_id;
    std::string local_path;
    double due_at = 0.0;
    std::optional<std::int64_t> size = std::nullopt;  // the file's size as queued, when known
};

// A queue row's key.
struct QueueKey {
    std::string account_id;
    std::string local_path;
};

// The upload queue and the file map in one SQLite file. One connection is
// shared by every thread; one mutex is held for each whole operation, and each
// operation is its own transaction, rolled back when a statement fails.
class SyncDatabase {
public:
    static constexpr std::size_t MAX_ERROR_CHARACTERS = 500;

    // Opens (creating when missing) the file and its folder, and moves the
    // rows of a single-account database under `legacy_account_id`.
    explicit SyncDatabase(const std::string& path,
                          const std::string& legacy_account_id = "legacy-account");
    ~SyncDatabase();

    SyncDatabase(const SyncDatabase&) = delete;
    SyncDatabase& operator=(const SyncDatabase&) = delete;

    // Upsert: a new row gets `due_at`, attempts 0 and no error; an existing
    // row only gets the new due time (and the size, when one is given).
    void enqueue(const std::string& account_id, const std::string& path, double due_at,
                 std::optional<std::int64_t> size = std::nullopt);

    // The same as `enqueue` for each entry, all in one transaction.
    void enqueue_all(const std::vector<QueueEntry>& entries);

    // Rows with due_at <= now (now may be +infinity), earliest first.
    std::vector<DueFile> due_files(double now);

    // Records the file map row, deletes the file's kept upload session and
    // the queue row, in one transaction. With
    // `expected_due_at`, the queue row is deleted only while its due time is
    // still that value (a row re-dated meanwhile stays queued).
    void mark_uploaded(const std::string& account_id, const std::string& path,
                       const std::string& drive_file_id, double modified_time, std::int64_t size,
                       std::optional<double> expected_due_at = std::nullopt);

    // The same as `mark_uploaded` for each record, all in one transaction; a
    // file map row that already holds the same values is not rewritten.
    void record_uploads(const std::vector<UploadRecord>& records);

    std::optional<MappedFile> mapped_file(const std::string& account_id, const std::string& path);
    // The file map rows of (account id, path) pairs, in their order, read in
    // one transaction.
    std::vector<std::optional<MappedFile>> mapped_files(
        const std::vector<std::pair<std::string, std::string>>& keys);

    // Upload sessions, kept in a table of their own so that an upload cut
    // short (a stop, a lost answer, a crash) is resumed, or its finished
    // Drive file found, instead of creating a second file.
    void keep_upload_session(const std::string& account_id, const std::string& path,
                             const KeptUploadSession& session);
    std::optional<KeptUploadSession> upload_session(const std::string& account_id,
                                                    const std::string& path);
    void forget_upload_session(const std::string& account_id, const std::string& path);
    // A kept session had finished for an earlier content of the file: records
    // that Drive file in the file map and deletes the session, in one
    // transaction; the queue row stays for the upload of the current content.
    void record_earlier_upload(const std::string& account_id, const std::string& path,
                               const std::string& drive_file_id, double modified_time,
                               std::int64_t size);

    // Updates an existing queue row only; the error is cut to 500 characters.
    // With `expected_due_at`, only while the row still has that due time (a
    // row re-dated by a newer event stays as it is). True when a row changed.
    bool retry_later(const std::string& account_id, const std::string& path, int attempts,
                     double due_at, const std::string& error_text,
                     std::optional<double> expected_due_at = std::nullopt);

    // Deletes the queue row and, with it, the file's kept upload session.
    // With `expected_due_at`, only while its due time is still that value,
    // so a row re-dated by a newer event is kept with its session.
    void discard(const std::string& account_id, const std::string& path,
                 std::optional<double> expected_due_at = std::nullopt);

    std::int64_t pending_count();

    struct QueueCounts {
        std::int64_t pending = 0;   // every row, of every account
        std::int64_t retrying = 0;  // rows whose upload has failed at least once
        std::int64_t bytes = 0;     // the sizes of the rows whose size is known
        std::int64_t unsized = 0;   // rows queued without a size
    };
    // All counts in one statement (one pass over the queue), for the status line.
    QueueCounts queue_counts();

    // "Retry now" for chosen rows or all of them: rows due later become due at
    // `now`; rows that are gone are not made again. Safe while the engine runs:
    // an upload in progress of such a row leaves it queued for one more pass,
    // which finds the file unchanged.
    void make_due(const std::vector<QueueKey>& rows, double now);
    void make_all_due(double now);

    // Drive file adoption after a damaged database was replaced: until an
    // account's first full scan has been queued and its queue has drained, a
    // file without a file map row takes over a Drive file of its exact name in
    // its Drive folder instead of creating another.
    void begin_adoption(const std::vector<std::string>& account_ids);
    std::vector<std::string> adopting_accounts();
    void adoption_scan_queued(const std::string& account_id);
    // Ends the account's adoption once its scan was queued and no queue row of
    // it is left; true when it ended now.
    bool finish_adoption_if_drained(const std::string& account_id);

    // Deletes the account's rows (all tables) whose path lies in the folder,
    // compared in the native path rules' comparison form. The account then
    // adopts its Drive files (as after a damaged database), so that a file
    // whose row went takes over its earlier Drive copy instead of making a
    // second one.
    void clear_source(const std::string& account_id, const std::string& source_folder);
    // The same, but keeps the rows of files inside any of `kept_folders`:
    // the deeper mappings of the account, which those files belong to.
    void clear_source(const std::string& account_id, const std::string& source_folder,
                      const std::vector<std::string>& kept_folders);

    // Everything of the account, for its removal.
    void clear_account(const std::string& account_id);
    // The account's history, for a new destination: its rows go, and it
    // adopts its Drive files as clear_source does. A stop request ends it,
    // also while it waits for another connection's lock: it then throws
    // DatabaseError and the history stays whole.
    void reset_history(const std::string& account_id, std::stop_token stop = {});

    // The destination folder the account's history belongs to, kept while
    // the account has none (a disconnect clears it); gone with the history.
    void keep_history_destination(const std::string& account_id,
                                  const std::string& drive_folder_id);
    std::optional<std::string> history_destination(const std::string& account_id);

    // Whether any file in the folder has been uploaded for the account:
    // a folder without one is backed up for the first time.
    bool has_mapped_files(const std::string& account_id, const std::string& folder);

    // Copies the write-ahead log into the database and empties it; the engine
    // calls it when the queue has gone quiet. Failures are left to the next.
    void checkpoint() noexcept;

    // Closes the connection; every later operation throws DatabaseError.
    void close();

    // The file, for readers with a connection of their own.
    const std::string& path() const { return path_; }

    // Opens the database; a damaged file (and its side files) is renamed
    // aside, a new database is made in its place and every account in
    // `account_ids` adopts its existing Drive files. Other failures throw.
    static OpenedDatabase open_or_replace_damaged(const std::string& path,
                                                  const std::string& legacy_account_id,
                                                  const std::vector<std::string>& account_ids);

private:
    bool _table_has_column(const std::string& table, const std::string& column);
    void _migrate_schema(const std::string& legacy_account_id);
    SqliteConnection& _open_connection();

    std::string path_;
    std::mutex lock_;
    std::unique_ptr<SqliteConnection> connection_;
};

}  // namespace corvane
