#include "core/sync/database.h"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <stdexcept>

#include "core/install/app_data.h"

#include "core/base/paths.h"
#include "core/sync/sqlite_handle.h"
#include "platform/private_files.h"
#include "platform/utf8_path.h"

namespace corvane {

namespace {

constexpr const char* CREATE_FILE_MAP =
    "CREATE TABLE IF NOT EXISTS file_map ("
    " account_id TEXT NOT NULL,"
    " local_path TEXT NOT NULL,"
    " drive_file_id TEXT NOT NULL,"
    " modified_time REAL NOT NULL,"
    " size INTEGER NOT NULL,"
    " PRIMARY KEY (account_id, local_path))";

constexpr const char* CREATE_UPLOAD_QUEUE =
    "CREATE TABLE IF NOT EXISTS upload_queue ("
    " account_id TEXT NOT NULL,"
    " local_path TEXT NOT NULL,"
    " due_at REAL NOT NULL,"
    " attempts INTEGER NOT NULL DEFAULT 0,"
    " last_error TEXT NOT NULL DEFAULT '',"
    " size INTEGER,"
    " PRIMARY KEY (account_id, local_path))";

// The file's size when it was queued, for the bytes left to upload; NULL when
// not known. Databases of earlier versions gain the column on opening.
constexpr const char* ADD_QUEUE_SIZE = "ALTER TABLE upload_queue ADD COLUMN size INTEGER";

// Added after the two tables above; older databases gain it on opening and
// keep their tables as they are.
constexpr const char* CREATE_UPLOAD_SESSIONS =
    "CREATE TABLE IF NOT EXISTS upload_sessions ("
    " account_id TEXT NOT NULL,"
    " local_path TEXT NOT NULL,"
    " session_url TEXT NOT NULL,"
    " modified_time REAL NOT NULL,"
    " size INTEGER NOT NULL,"
    " PRIMARY KEY (account_id, local_path))";

// Added for the recovery from a damaged database: the accounts that still
// adopt their existing Drive files, and whether their full scan was queued.
constexpr const char* CREATE_ADOPTION =
    "CREATE TABLE IF NOT EXISTS drive_file_adoption ("
    " account_id TEXT NOT NULL PRIMARY KEY,"
    " scan_queued INTEGER NOT NULL DEFAULT 0)";

// The destination folder an account's history belongs to while the account
// has none (after a disconnect), so that choosing that folder again keeps it.
constexpr const char* CREATE_HISTORY_DESTINATION =
    "CREATE TABLE IF NOT EXISTS history_destination ("
    " account_id TEXT NOT NULL PRIMARY KEY,"
    " drive_folder_id TEXT NOT NULL)";

// How long an operation waits for a lock that another connection holds.
constexpr int BUSY_TIMEOUT_MS = 5000;

// Lets the worker's read each second find the due rows without reading the
// rest of a large queue. Only due_at, so that it adds little to each write
// (the start-up scan writes a row per file). An index only: databases of
// every earlier version gain it on opening and keep their tables.
constexpr const char* CREATE_DUE_INDEX =
    "CREATE INDEX IF NOT EXISTS upload_queue_due ON upload_queue (due_at)";

// Through the due index each row costs a lookup in the table; beyond about
// this many rows one pass over the table and a sort in memory are cheaper.
constexpr std::int64_t INDEXED_DUE_ROWS = 2000;

// A row queued again keeps its known size when the new one is not known.
constexpr const char* ENQUEUE_SQL =
    "INSERT INTO upload_queue (account_id, local_path, due_at, size) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT (account_id, local_path) DO UPDATE SET due_at = excluded.due_at, "
    "size = COALESCE(excluded.size, upload_queue.size)";

// The first `limit` characters (code points) of UTF-8 text.
std::string first_characters(const std::string& text, std::size_t limit) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) != 0x80) {
            if (count == limit) return text.substr(0, i);
            ++count;
        }
    }
    return text;
}

bool lies_in(const std::string& form, const std::string& folder_form) {
    if (form == folder_form) return true;
    const char separator = paths::separator();
    if (!folder_form.empty() && folder_form.back() == separator) {
        return form.starts_with(folder_form);
    }
    return form.size() > folder_form.size() && form.starts_with(folder_form) &&
           form[folder_form.size()] == separator;
}

// The account's files without a file map row take over the Drive files of
// their names until its next full scan has drained.
void adopt_drive_files(SqliteConnection& db, const std::string& account_id) {
    StatementUse insert(
        db.statement("INSERT INTO drive_file_adoption (account_id) VALUES (?1) "
                     "ON CONFLICT (account_id) DO UPDATE SET scan_queued = 0"));
    insert->bind(1, account_id).run();
}

void upsert_file_map(SqliteConnection& db, const std::string& account_id, const std::string& path,
                     const std::string& drive_file_id, double modified_time, std::int64_t size) {
    StatementUse upsert(db.statement(
        "INSERT INTO file_map (account_id, local_path, drive_file_id, modified_time, size) "
        "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (account_id, local_path) DO UPDATE SET "
        "drive_file_id = excluded.drive_file_id, modified_time = excluded.modified_time, "
        "size = excluded.size"));
    upsert->bind(1, account_id).bind(2, path).bind(3, drive_file_id);
    upsert->bind(4, modified_time).bind(5, size).run();
}

void delete_upload_session(SqliteConnection& db, const std::string& account_id,
                           const std::string& path) {
    StatementUse remove(
        db.statement("DELETE FROM upload_sessions WHERE account_id = ?1 AND local_path = ?2"));
    remove->bind(1, account_id).bind(2, path).run();
}

// Deletes a queue row; with an expected due time only while the row still
// has it, so a row that a newer event re-dated stays. True when it went.
bool delete_queue_row(SqliteConnection& db, const std::string& account_id, const std::string& path,
                      std::optional<double> expected_due_at) {
    // An unbound ?3 is NULL: no due time to match.
    StatementUse remove(
        db.statement("DELETE FROM upload_queue WHERE account_id = ?1 AND local_path = ?2 AND "
                     "(?3 IS NULL OR due_at = ?3) RETURNING 1"));
    remove->bind(1, account_id).bind(2, path);
    if (expected_due_at) remove->bind(3, *expected_due_at);
    bool deleted = false;
    while (remove->step()) deleted = true;
    return deleted;
}

}  // namespace

SyncDatabase::SyncDatabase(const std::string& path, const std::string& legacy_account_id)
    : path_(path) {
    const auto file = platform::path_from_utf8(path);
    try {
        std::error_code error;
        // A data folder that is a link is used only when it leads to a folder of this user.
        if (file.has_parent_path() && (!std::filesystem::exists(file.parent_path(), error) ||
                                       std::filesystem::is_symlink(file.parent_path(), error))) {
            platform::create_private_folder(platform::path_to_utf8(file.parent_path()));
        }
        // Never written through a link an earlier state left (SQLite is also told not to follow).
        if (std::filesystem::is_symlink(file, error)) {
            throw std::runtime_error(path + " is a link, which is not followed; remove it.");
        }
        // SQLite gives its -wal and -shm files the database file's mode.
        platform::ensure_private_file(path);
        for (const char* side : {"-wal", "-shm", "-journal"}) {
            platform::restrict_to_owner(path + side);
        }
    } catch (const std::exception& error) {
        throw DatabaseError(std::string("The sync database could not be prepared. ") +
                            error.what());
    }
    connection_ = std::make_unique<SqliteConnection>(path);
    auto& db = *connection_;
    db.set_busy_timeout(BUSY_TIMEOUT_MS);
    // Each commit writes every page it changed to the log, and most commits
    // change a row or two; small pages keep that small. Only a new, empty
    // file takes the size; an existing one keeps its own.
    db.execute("PRAGMA page_size = 1024");
    db.execute("PRAGMA journal_mode = WAL");
    // Under WAL, NORMAL keeps every commit across a crash of the process.
    db.execute("PRAGMA synchronous = NORMAL");
    // A busy hour can grow the log to thousands of pages before a checkpoint;
    // afterwards it is cut back to this, so a small data folder is not filled
    // by the log.
    db.execute("PRAGMA journal_size_limit = 1048576");
    // The default checkpoint every 1,000 pages came every 4 MiB of log with
    // 4 KiB pages but every 1 MiB with these; each one syncs twice and
    // copies its pages again. 4,096 pages keeps the earlier 4 MiB.
    db.execute("PRAGMA wal_autocheckpoint = 4096");
    // The worker's read each second goes through the due index; 8 MiB keeps
    // what it reads without holding a large queue in a tray program's memory.
    db.execute("PRAGMA cache_size = -8192");
    {
        // A file whose pages are damaged can open without complaint and fail
        // later, one query at a time; find that now. Linear in the file size.
        StatementUse check(db.statement("PRAGMA quick_check(1)"));
        if (check->step() && check->column_text(0) != "ok") {
            throw DatabaseError("database disk image is malformed (" + check->column_text(0) + ")",
                                SQLITE_CORRUPT);
        }
    }

    // Construction happens before any other thread can see the object, so no
    // lock; the migration and the table creation commit together.
    SqliteTransaction transaction(db, true);
    _migrate_schema(legacy_account_id);
    db.execute(CREATE_FILE_MAP);
    db.execute(CREATE_UPLOAD_QUEUE);
    if (!_table_has_column("upload_queue", "size")) db.execute(ADD_QUEUE_SIZE);
    db.execute(CREATE_DUE_INDEX);
    db.execute(CREATE_UPLOAD_SESSIONS);
    db.execute(CREATE_ADOPTION);
    db.execute(CREATE_HISTORY_DESTINATION);
    transaction.commit();
}

bool DatabaseError::damaged() const {
    return code_ == SQLITE_NOTADB || code_ == SQLITE_CORRUPT;
}

OpenedDatabase SyncDatabase::open_or_replace_damaged(const std::string& path,
                                                     const std::string& legacy_account_id,
                                                     const std::vector<std::string>& account_ids) {
    try {
        return {std::make_shared<SyncDatabase>(path, legacy_account_id), std::nullopt};
    } catch (const DatabaseError& error) {
        if (!error.damaged()) throw;
        const std::string aside = config::free_aside_path(path);
        // The journal files belong to the damaged file and go with it; left
        // here they would be replayed into the new one.
        for (const char* side : {"", "-wal", "-shm", "-journal"}) {
            const auto from = platform::path_from_utf8(path + side);
            std::error_code missing;
            if (!std::filesystem::exists(from, missing)) continue;
            std::error_code renamed;
            std::filesystem::rename(from, platform::path_from_utf8(aside + side), renamed);
            if (renamed) {
                throw DatabaseError("The sync database is damaged (" + std::string(error.what()) +
                                    ") and could not be set aside: " + renamed.message() + ".");
            }
        }
        auto database = std::make_shared<SyncDatabase>(path, legacy_account_id);
        database->begin_adoption(account_ids);
        return {std::move(database),
                DamagedDatabase{error.what(), platform::path_to_utf8(
                                                  platform::path_from_utf8(aside).filename())}};
    }
}

void SyncDatabase::begin_adoption(const std::vector<std::string>& account_ids) {
    std::lock_guard guard(lock_);
    auto& db = _open_connection();
    SqliteTransaction transaction(db, true);
    for (const auto& account_id : account_ids) adopt_drive_files(db, account_id);
    transaction.commit();
}

std::vector<std::string> SyncDatabase::adopting_accounts() {
    std::lock_guard guard(lock_);
    auto& db = _open_connection();
    SqliteTransaction transaction(db, false);
    std::vector<std::string> accounts;
    {
        StatementUse select(db.statement("SELECT account_id FROM drive_file_adoption"));
        while (select->step()) accounts.push_back(select->column_text(0));
    }
    transaction.commit();
    return accounts;
}

void SyncDatabase::adoption_scan_queued(const std::string& account_id) {
    std::lock_guard guard(lock_);
    auto& db = _open_connection();
    SqliteTransaction transaction(db, true);
    {
        StatementUse update(
            db.statement("UPDATE drive_file_adoption SET scan_queued = 1 WHERE account_id = ?1"));
        update->bind(1, account_id).run();
    }
    transaction.commit();
}

bool SyncDatabase::finish_adoption_if_drained(const std::string& account_id) {
    std::lock_guard guard(lock_);
    auto& db = _open_connection();
    SqliteTransaction transaction(db, true);
    bool ended = false;
    {
        StatementUse remove(db.statement(
            "DELETE FROM drive_file_adoption WHERE account_id = ?1 AND scan_queued = 1 AND "
            "NOT EXISTS (SELECT 1 FROM upload_queue WHERE upload_queue.account_id = ?1) "
            "RETURNING 1"));
        remove->bind(1, account_id);
        while (remove->step()) ended = true;
    }
    transaction.commit();
    return ended;
}

SyncDatabase::~SyncDatabase() = default;

SqliteConnection& SyncDatabase::_open_connection() {
    if (!connection_) throw DatabaseError("The sync database is closed.");
    return *connection_;
}

bool SyncDatabase::_table_has_column(const std::string& table, const std::string& column) {
    auto& db = _open_connection();
    // table_info of a missing table has no rows.
    StatementUse info(db.statement("SELECT name FROM pragma_table_info(?1)"));
    info->bind(1, table);
    while (info->step()) {
        if (info->column_text(0) == column) return true;
    }
    return false;
}

void SyncDatabase::_migrate_schema(const std::string& legacy_account_id) {
    auto& db = _open_connection();
    auto table_exists = [&](const std::string& table) {
        StatementUse exists(
            db.statement("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1"));
        exists->bind(1, table);
        return exists->step();
    };
    struct Legacy {
        std::string table;
        const char* create;
        std::string columns;
    };
    const Legacy tables[] = {
        {"file_map", CREATE_FILE_MAP, "local_path, drive_file_id, modified_time, size"},
        {"upload_queue", CREATE_UPLOAD_QUEUE, "local_path, due_at, attempts, last_error"},
    };
    for (const auto& legacy : tables) {
        if (!table_exists(legacy.table) || _table_has_column(legacy.table, "account_id")) {
            continue;
        }
        const std::string old_name = legacy.table + "_legacy";
        db.execute("ALTER TABLE " + legacy.table + " RENAME TO " + old_name);
        db.execute(legacy.create);
        {
            StatementUse copy(db.statement("INSERT INTO " + legacy.table + " (account_id, " +
                                           legacy.columns + ") SELECT ?1, " + legacy.columns +
                                           " FROM " + old_name));
            copy->bind(1, legacy_account_id);
            copy->run();
        }
        db.execute("DROP TABLE " + old_name);
    }
}

void SyncDatabase::enqueue(const std::string& account_id, const std::string& path, double due_at,
                           std::optional<std::int64_t> size) {
    std::lock_guard guard(lock_);
    auto& db = _open_connection();
    SqliteTransaction transaction(db, true);
    {
        StatementUse upsert(db.statement(ENQUEUE_SQL));
        upsert->bind(1, account_id).bind(2, path).bind(3, due_at);
        if (size) upsert->bind(4, *size);
        upsert->run();
    }
    transaction.commit();
}

void SyncDatabase::enqueue_all(const std::vector<QueueEntry>& entries) {
    if (entries.empty()) return;
    std::lock_guard guard(lock_);
    auto& db = _open_connection();
    SqliteTransaction transaction(db, true);
    {
        StatementUse upsert(db.statement(ENQUEUE_SQL));
        for (const auto& entry : entries) {
            upsert->bind(1, entry.account_id).bind(2, entry.local_path).bind(3, entry.due_at);
            if (entry.size) upsert->bind(4, *entry.size);
            upsert->run();
            upsert->reset();
        }
    }
    transaction.commit();
}

std::vector<DueFile> SyncDatabase::due_files(double now) {
    std::lock_guard guard(lock_);
    auto& db = _open_connection();
    SqliteTransaction transaction(db, false);
    std::vector<DueFile> rows;
    // +infinity binds as a REAL larger than every stored time. The count
    // reads the due index alone.
    std::int64_t due = 0;
    {
        StatementUse count(db.statement(
            "SELECT COUNT(*) FROM upload_queue INDEXED BY upload_queue_due WHERE due_at <= ?1"));
        count->bind(1, now);
        if (count->step()) due = count->column_int(0);
    }
    const bool indexed = due <= INDEXED_DUE_ROWS;
    rows.reserve(static_cast<std::size_t>(due));
    {
        StatementUse select(db.statement(
            indexed ? "SELECT account_id, local_path, attempts, due_at FROM upload_queue "
                      "INDEXED BY upload_queue_due WHERE due_at <= ?1 ORDER BY due_at"
                    : "SELECT account_id, local_path, attempts, due_at FROM upload_queue "
                      "NOT INDEXED WHERE due_at <= ?1"));
        select->bind(1, now);
        while (select->step()) {
            rows.push_back({select->column_text(0), select->column_text(1),
                            static_cast<int>(select->column_int(2)), select->column_double(3)});
        }
    }
    transaction.commit();
    // Rows with equal due times come in no defined order.
    if (!indexed) {
        std::sort(rows.begin(), rows.end(),
                  [](const DueFile& a, const DueFile& b) { return a.due_at < b.due_at; });
    }
    return rows;
}

void SyncDatabase::mark_uploaded(const std::string& account_id, const std::string& path,
                                 const std::string& drive_file_id, double modified_time,
                                 std::int64_t size, std::optional<double> expected_due_at) {
    std::lock_guard guard(lock_);
    auto& db = _open_connection();
    SqliteTransaction transaction(db, true);
    upsert_file_map(db, account_id, path, drive_file_id, modified_time, size);
    delete_upload_session(db, account_id, path);
    delete_queue_row(db, account_id, path, expected_due_at);
    transaction.commit();
}

void SyncDatabase::record_uploads(const std::vector<UploadRecord>& records) {
    if (records.empty()) return;
    std::lock_guard guard(lock_);
    auto& db = _open_connection();
    SqliteTransaction transaction(db, true);
    {
        StatementUse select(
            db.statement("SELECT drive_file_id, modified_time, size FROM file_map "
                         "WHERE account_id = ?1 AND local_path = ?2"));
        for (const auto& record : records) {
            select->bind(1, record.account_id).bind(2, record.local_path);
            // Unchanged files are most of a restart: their rows stay untouched.
            const bool same = select->step() && select->column_text(0) == record.drive_file_id &&
                              select->column_double(1) == record.modified_time &&
                              select->column_int(2) == record.size;
            select->reset();
            if (!same) {
                upsert_file_map(db, record.account_id, record.local_path, record.drive_file_id,
                                record.modified_time, record.size);
            }
            delete_upload_session(db, record.account_id, record.local_path);
            delete_queue_row(db, record.account_id, record.local_path, record.expected_due_at);
        }
    }
    transaction.commit();
}

std::vector<std::optional<MappedFile>> SyncDatabase::mapped_files(
    const std::vector<std::pair<std::string, std::string>>& keys) {
    std::vector<std::optional<MappedFile>> result;
    result.reserve(keys.size());
    if (keys.empty()) return result;
    std::lock_guard guard(lock_);
    auto& db = _open_connection();
    SqliteTransaction transaction(db, false);
    {
        // An account's first backup has no file map rows: one query for the
        // account instead of one per file.
        std::map<std::string, bool, std::less<>> account_has_rows;
        const auto has_rows = [&](const std::string& account_id) {
            const auto known = account_has_rows.find(account_id);
            if (known != account_has_rows.end()) return known->second;
            StatementUse any(
                db.statement("SELECT EXISTS (SELECT 1 FROM file_map WHERE account_id = ?1)"));
            any->bind(1, account_id);
            const bool found = any->step() && any->column_int(0) != 0;
            account_has_rows.emplace(account_id, found);
            return found;
        };
        StatementUse select(
            db.statement("SELECT drive_file_id, modified_time, size FROM file_map "
                         "WHERE account_id = ?1 AND local_path = ?2"));
        for (const auto& [account_id, path] : keys) {
            if (!has_rows(account_id)) {
                result.push_back(std::nullopt);
                continue;
            }
            select->bind(1, account_id).bind(2, path);
            if (select->step()) {
                result.push_back(MappedFile{select->column_text(0), select->column_double(1),
                                            select->column_int(2)});
            } else {
                result.push_back(std::nullopt);
            }
            select->reset();
        }
    }
    transaction.commit();
    return result;
}

void SyncDatabase::checkpoint() noexcept {
    try {
        std::lock_guard guard(lock_);
        if (!connection_) return;
        // A truncating checkpoint waits for readers (the upload queue window's
        // connection) through the busy handler, with every caller of this
        // database held behind the lock meanwhile; this one gives up at once.
        connection_->set_busy_timeout(0);
        struct RestoreWait {
            SqliteConnection& db;
            ~RestoreWait() {
                try {
                    db.set_busy_timeout(BUSY_TIMEOUT_MS);
                } catch (...) {
                }
            }
        } restore{*connection_};
        StatementUse truncate(connection_->statement("PRAGMA wal_checkpoint(TRUNCATE)"));
        while (truncate->step()) {
        }
    } catch (...) {
        // A reader or a full disk; the next quiet moment tries again.
    }
}

void SyncDatabase::keep_upload_session(const std::string& account_id, const std::string& path,
                                       const KeptUploadSession& session) {
    std::lock_guard guard(lock_);
    auto& db = _open_connection();
    SqliteTransaction transaction(db, true);
    {
        StatementUse upsert(db.statement(
            "INSERT INTO upload_sessions (account_id, local_path, session_url, modified_time, "
            "size) VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (account_id, local_path) DO UPDATE "
            "SET session_url = excluded.session_url, modified_time = excluded.modified_time, "
            "size = excluded.size"));
        upsert->bind(1, account_id).bind(2, path).bind(3, session.session_url);
        upsert->bind(4, session.modified_time).bind(5, session.size).run();
    }
    transaction.commit();
}

std::optional<KeptUploadSession> SyncDatabase::upload_session(const std::string& account_id,
                                                              const std::string& path) {
    std::lock_guard guard(lock_);
    auto& db = _open_connection();
    SqliteTransaction transaction(db, false);
    std::optional<KeptUploadSession> result;
    {
        StatementUse select(
            db.statement("SELECT session_url, modified_time, size FROM upload_sessions "
                         "WHERE account_id = ?1 AND local_path = ?2"));
        select->bind(1, account_id).bind(2, path);
        if (select->step()) {
            result = KeptUploadSession{select->column_text(0), select->column_double(1),
                                       select->column_int(2)};
        }
    }
    transaction.commit();
    return result;
}

void SyncDatabase::forget_upload_session(const std::string& account_id, const std::string& path) {
    std::lock_guard guard(lock_);
    auto& db = _open_connection();
    SqliteTransaction transaction(db, true);
    delete_upload_session(db, account_id, path);
    transaction.commit();
}

void SyncDatabase::record_earlier_upload(const std::string& account_id, const std::string& path,
                                         const std::string& drive_file_id, double modified_time,
                                         std::int64_t size) {
    std::lock_guard guard(lock_);
    auto& db = _open_connection();
    SqliteTransaction transaction(db, true);
    upsert_file_map(db, account_id, path, drive_file_id, modified_time, size);
    delete_upload_session(db, account_id, path);
    transaction.commit();
}

std::optional<MappedFile> SyncDatabase::mapped_file(const std::string& account_id,
                                                    const std::string& path) {
    std::lock_guard guard(lock_);
    auto& db = _open_connection();
    SqliteTransaction transaction(db, false);
    std::optional<MappedFile> result;
    {
        StatementUse select(
            db.statement("SELECT drive_file_id, modified_time, size FROM file_map "
                         "WHERE account_id = ?1 AND local_path = ?2"));
        select->bind(1, account_id).bind(2, path);
        if (select->step()) {
            result =
                MappedFile{select->column_text(0), select->column_double(1), select->column_int(2)};
        }
    }
    transaction.commit();
    return result;
}

bool SyncDatabase::retry_later(const std::string& account_id, const std::string& path, int attempts,
                               double due_at, const std::string& error_text,
                               std::optional<double> expected_due_at) {
    std::lock_guard guard(lock_);
    auto& db = _open_connection();
    SqliteTransaction transaction(db, true);
    bool changed = false;
    {
        // An unbound ?6 is NULL: no due time to match.
        StatementUse update(db.statement(
            "UPDATE upload_queue SET attempts = ?3, due_at = ?4, last_error = ?5 "
            "WHERE account_id = ?1 AND local_path = ?2 AND (?6 IS NULL OR due_at = ?6) "
            "RETURNING 1"));
        update->bind(1, account_id).bind(2, path).bind(3, attempts).bind(4, due_at);
        update->bind(5, first_characters(error_text, MAX_ERROR_CHARACTERS));
        if (expected_due_at) update->bind(6, *expected_due_at);
        while (update->step()) changed = true;
    }
    transaction.commit();
    return changed;
}

void SyncDatabase::discard(const std::string& account_id, const std::string& path,
                           std::optional<double> expected_due_at) {
    std::lock_guard guard(lock_);
    auto& db = _open_connection();
    SqliteTransaction transaction(db, true);
    // A file that is no longer to be uploaded (gone, a folder now) leaves no
    // session behind; a row a newer event re-dated keeps its session.
    if (delete_queue_row(db, account_id, path, expected_due_at)) {
        delete_upload_session(db, account_id, path);
    }
    transaction.commit();
}

SyncDatabase::QueueCounts SyncDatabase::queue_counts() {
    std::lock_guard guard(lock_);
    auto& db = _open_connection();
    SqliteTransaction transaction(db, false);
    QueueCounts counts;
    {
        StatementUse select(
            db.statement("SELECT COUNT(*), COALESCE(SUM(attempts > 0), 0), "
                         "COALESCE(SUM(size), 0), COALESCE(SUM(size IS NULL), 0) "
                         "FROM upload_queue"));
        if (select->step()) {
            counts.pending = select->column_int(0);
            counts.retrying = select->column_int(1);
            counts.bytes = select->column_int(2);
            counts.unsized = select->column_int(3);
        }
    }
    transaction.commit();
    return counts;
}

void SyncDatabase::make_due(const std::vector<QueueKey>& rows, double now) {
    if (rows.empty()) return;
    std::lock_guard guard(lock_);
    auto& db = _open_connection();
    SqliteTransaction transaction(db, true);
    {
        // An update only: a row that went meanwhile (uploaded, discarded) stays gone.
        StatementUse update(
            db.statement("UPDATE upload_queue SET due_at = ?3 WHERE account_id = "
                         "?1 AND local_path = ?2 AND due_at > ?3"));
        for (const auto& row : rows) {
            update->bind(1, row.account_id).bind(2, row.local_path).bind(3, now).run();
            update->reset();
        }
    }
    transaction.commit();
}

void SyncDatabase::make_all_due(double now) {
    std::lock_guard guard(lock_);
    auto& db = _open_connection();
    SqliteTransaction transaction(db, true);
    {
        StatementUse update(db.statement("UPDATE upload_queue SET due_at = ?1 WHERE due_at > ?1"));
        update->bind(1, now).run();
    }
    transaction.commit();
}

std::int64_t SyncDatabase::pending_count() {
    std::lock_guard guard(lock_);
    auto& db = _open_connection();
    SqliteTransaction transaction(db, false);
    std::int64_t count = 0;
    {
        StatementUse select(db.statement("SELECT COUNT(*) FROM upload_queue"));
        if (select->step()) count = select->column_int(0);
    }
    transaction.commit();
    return count;
}

bool SyncDatabase::has_mapped_files(const std::string& account_id, const std::string& folder) {
    const std::string folder_form = paths::comparison_form(folder);
    std::lock_guard guard(lock_);
    auto& db = _open_connection();
    SqliteTransaction transaction(db, false);
    bool found = false;
    {
        StatementUse select(db.statement("SELECT local_path FROM file_map WHERE account_id = ?1"));
        select->bind(1, account_id);
        while (!found && select->step()) {
            found = lies_in(paths::comparison_form(select->column_text(0)), folder_form);
        }
    }
    transaction.commit();
    return found;
}

void SyncDatabase::clear_source(const std::string& account_id, const std::string& source_folder) {
    clear_source(account_id, source_folder, {});
}

void SyncDatabase::clear_source(const std::string& account_id, const std::string& source_folder,
                                const std::vector<std::string>& kept_folders) {
    const std::string folder_form = paths::comparison_form(source_folder);
    std::vector<std::string> kept_forms;
    for (const auto& kept : kept_folders) kept_forms.push_back(paths::comparison_form(kept));
    const auto is_kept = [&](const std::string& form) {
        return std::any_of(kept_forms.begin(), kept_forms.end(),
                           [&](const std::string& kept) { return lies_in(form, kept); });
    };
    std::lock_guard guard(lock_);
    auto& db = _open_connection();
    SqliteTransaction transaction(db, true);
    for (const std::string table : {"file_map", "upload_queue", "upload_sessions"}) {
        std::vector<std::string> matching;
        {
            StatementUse select(
                db.statement("SELECT local_path FROM " + table + " WHERE account_id = ?1"));
            select->bind(1, account_id);
            while (select->step()) {
                std::string stored = select->column_text(0);
                const std::string form = paths::comparison_form(stored);
                if (lies_in(form, folder_form) && !is_kept(form)) {
                    matching.push_back(std::move(stored));
                }
            }
        }
        StatementUse remove(
            db.statement("DELETE FROM " + table + " WHERE account_id = ?1 AND local_path = ?2"));
        for (const auto& stored : matching) {
            remove->bind(1, account_id).bind(2, stored).run();
            remove->reset();
        }
    }
    adopt_drive_files(db, account_id);
    transaction.commit();
}

void SyncDatabase::clear_account(const std::string& account_id) {
    std::lock_guard guard(lock_);
    auto& db = _open_connection();
    SqliteTransaction transaction(db, true);
    for (const std::string table : {"file_map", "upload_queue", "upload_sessions",
                                    "drive_file_adoption", "history_destination"}) {
        StatementUse remove(db.statement("DELETE FROM " + table + " WHERE account_id = ?1"));
        remove->bind(1, account_id).run();
    }
    transaction.commit();
}

void SyncDatabase::reset_history(const std::string& account_id, std::stop_token stop) {
    std::lock_guard guard(lock_);
    auto& db = _open_connection();
    const SqliteStopWatch watch(db, std::move(stop));
    SqliteTransaction transaction(db, true);
    for (const std::string table :
         {"file_map", "upload_queue", "upload_sessions", "history_destination"}) {
        StatementUse remove(db.statement("DELETE FROM " + table + " WHERE account_id = ?1"));
        remove->bind(1, account_id).run();
    }
    adopt_drive_files(db, account_id);
    transaction.commit();
}

void SyncDatabase::keep_history_destination(const std::string& account_id,
                                            const std::string& drive_folder_id) {
    std::lock_guard guard(lock_);
    auto& db = _open_connection();
    SqliteTransaction transaction(db, true);
    {
        StatementUse upsert(db.statement(
            "INSERT INTO history_destination (account_id, drive_folder_id) VALUES (?1, ?2) "
            "ON CONFLICT (account_id) DO UPDATE SET drive_folder_id = excluded.drive_folder_id"));
        upsert->bind(1, account_id).bind(2, drive_folder_id).run();
    }
    transaction.commit();
}

std::optional<std::string> SyncDatabase::history_destination(const std::string& account_id) {
    std::lock_guard guard(lock_);
    auto& db = _open_connection();
    SqliteTransaction transaction(db, false);
    std::optional<std::string> folder;
    {
        StatementUse select(
            db.statement("SELECT drive_folder_id FROM history_destination WHERE account_id = ?1"));
        select->bind(1, account_id);
        if (select->step()) folder = select->column_text(0);
    }
    transaction.commit();
    return folder;
}

void SyncDatabase::close() {
    std::lock_guard guard(lock_);
    connection_.reset();
}

}  // namespace corvane
