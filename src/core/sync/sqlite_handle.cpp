/*
 * Wraps SQLite's C interface so that failures become DatabaseError and handles are released by
 * destructors. A connection prepares each SQL text once and lends out the cached statement, which
 * is bound, stepped, read and then reset for its next use. Transactions are plain BEGIN, COMMIT
 * and ROLLBACK statements run through that connection. While a stop token is watched, two
 * callbacks from SQLite poll it, one during running statements and one during lock waits.
 */
#include "core/sync/sqlite_handle.h"

#include <sqlite3.h>

#include "core/sync/database.h"

namespace corvane {

namespace {

// Reads the connection's most recent error, so call it straight after the failing call, before
// another one overwrites that state.
[[noreturn]] void fail(sqlite3* db) {
    throw DatabaseError(db ? sqlite3_errmsg(db) : "The database could not be opened.",
                        db ? sqlite3_errcode(db) : 0);
}

}  // namespace

SqliteStatement& SqliteStatement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go before the
    // statement is stepped.
    if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT) != SQLITE_OK) {
        fail(db_);
    }
    return *this;
}

SqliteStatement& SqliteStatement::bind(int index, double value) {
    if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) fail(db_);
    return *this;
}

SqliteStatement& SqliteStatement::bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) fail(db_);
    return *this;
}

bool SqliteStatement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_);
}

void SqliteStatement::run() {
    while (step()) {
    }
}

std::string SqliteStatement::column_text(int index) const {
    // Fetch the text before its length: the fetch may convert the value to UTF-8 and change the
    // byte count. NULL reads as an empty string; column_null tells the two apart.
    const auto* text = sqlite3_column_text(stmt_, index);
    const int size = sqlite3_column_bytes(stmt_, index);
    return text ? std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size))
                : std::string();
}

double SqliteStatement::column_double(int index) const {
    return sqlite3_column_double(stmt_, index);
}

std::int64_t SqliteStatement::column_int(int index) const {
    return sqlite3_column_int64(stmt_, index);
}

bool SqliteStatement::column_null(int index) const {
    return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

SqliteStatement::~SqliteStatement() {
    sqlite3_finalize(stmt_);
}

void SqliteStatement::reset() {
    sqlite3_reset(stmt_);
    // A reset alone keeps the old bindings, which would carry over into the next use of this
    // cached statement.
    sqlite3_clear_bindings(stmt_);
}

SqliteConnection::SqliteConnection(const std::string& utf8_path, Access access) {
    const int mode = access == Access::ReadOnly ? SQLITE_OPEN_READONLY
                                                : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    const int rc = sqlite3_open_v2(utf8_path.c_str(), &db_,
                                   mode | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open can still yield a handle that must be closed, and the destructor won't run
        // after a throw here. The message is copied first because closing frees it.
        const std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close(db_);
        db_ = nullptr;
        throw DatabaseError(message, rc);
    }
    sqlite3_extended_result_codes(db_, 0);
}

SqliteConnection::~SqliteConnection() {
    // Statements must be finalized first: sqlite3_close refuses to close a connection that still
    // has some.
    cache_.clear();
    sqlite3_close(db_);
}

void SqliteConnection::execute(const std::string& sql) {
    char* error = nullptr;
    if (const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error); rc != SQLITE_OK) {
        std::string message = error ? error : sqlite3_errmsg(db_);
        sqlite3_free(error);
        throw DatabaseError(message, rc);
    }
}

// Two simultaneous users of the same text would share one cursor and its bindings. The reference
// stays valid as the cache grows, since each statement has its own allocation.
SqliteStatement& SqliteConnection::statement(const std::string& sql) {
    auto found = cache_.find(sql);
    if (found == cache_.end()) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size() + 1),
                               SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
            fail(db_);
        }
        found = cache_.emplace(sql, std::make_unique<SqliteStatement>(db_, stmt)).first;
    }
    return *found->second;
}

bool SqliteConnection::in_transaction() const {
    return sqlite3_get_autocommit(db_) == 0;
}

void SqliteConnection::set_busy_timeout(int milliseconds) {
    busy_timeout_ms_ = milliseconds;
    // SQLite holds one busy handler per connection, so setting the timeout now would displace
    // on_busy, which reads the stored value itself.
    if (!watching_) sqlite3_busy_timeout(db_, milliseconds);
}

void SqliteConnection::watch_stop(std::stop_token stop) {
    watched_ = std::move(stop);
    watching_ = true;
    sqlite3_progress_handler(db_, 1000, &SqliteConnection::on_progress, this);
    // Replaces the busy timeout, which waits without looking at the stop.
    sqlite3_busy_handler(db_, &SqliteConnection::on_busy, this);
}

void SqliteConnection::unwatch_stop() {
    // Both the transaction's and the stop watch's destructor may call this; the second call does
    // nothing.
    if (!watching_) return;
    watching_ = false;
    watched_ = {};
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    sqlite3_busy_timeout(db_, busy_timeout_ms_);
}

int SqliteConnection::on_progress(void* connection) {
    // A nonzero result makes SQLite interrupt the running statement, which then surfaces as an
    // exception from step or execute.
    return static_cast<SqliteConnection*>(connection)->watched_.stop_requested() ? 1 : 0;
}

int SqliteConnection::on_busy(void* connection, int attempts) {
    auto& self = *static_cast<SqliteConnection*>(connection);
    if (self.watched_.stop_requested()) return 0;
    const auto now = std::chrono::steady_clock::now();
    // SQLite counts `attempts` from 0 for each lock wait, so the clock restarts there. With a
    // timeout of 2000 it retries about every 10 ms until 2000 ms have passed; with 0 it gives up
    // on the first call.
    if (attempts == 0) self.busy_since_ = now;
    if (now - self.busy_since_ >= std::chrono::milliseconds(self.busy_timeout_ms_)) return 0;
    sqlite3_sleep(10);
    return 1;
}

SqliteTransaction::SqliteTransaction(SqliteConnection& connection, bool write)
    : connection_(connection) {
    // IMMEDIATE takes the write lock here, so a conflict with another writer shows before any work
    // is done. Plain BEGIN takes no lock until the first read.
    connection_.execute(write ? "BEGIN IMMEDIATE" : "BEGIN");
}

SqliteTransaction::~SqliteTransaction() {
    if (!done_) connection_.unwatch_stop();
    // Some errors make SQLite roll back by itself, after which a ROLLBACK would fail.
    if (!done_ && connection_.in_transaction()) {
        try {
            connection_.execute("ROLLBACK");
        } catch (...) {
            // A failed rollback leaves SQLite to roll back itself; nothing to add.
        }
    }
}

void SqliteTransaction::commit() {
    connection_.execute("COMMIT");
    // Reached only if COMMIT succeeded; otherwise the destructor still rolls back.
    done_ = true;
}

}  // namespace corvane
