#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace corvane {

// A prepared statement owned by its connection; reset after each use.
class SqliteStatement {
public:
    SqliteStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    SqliteStatement& bind(int index, std::string_view text);
    SqliteStatement& bind(int index, double value);
    SqliteStatement& bind(int index, std::int64_t value);
    SqliteStatement& bind(int index, int value) { return bind(index, std::int64_t{value}); }

    // True while a row is available; throws DatabaseError on failure.
    bool step();
    // Runs to completion.
    void run();

    std::string column_text(int index) const;
    double column_double(int index) const;
    std::int64_t column_int(int index) const;
    bool column_null(int index) const;

    // Clears bindings and rewinds, ready for the next use.
    void reset();

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_;
};

// Resets a statement when it goes out of scope, whatever happened.
class StatementUse {
public:
    explicit StatementUse(SqliteStatement& statement) : statement_(statement) {}
    ~StatementUse() { statement_.reset(); }
    StatementUse(const StatementUse&) = delete;
    StatementUse& operator=(const StatementUse&) = delete;
    SqliteStatement* operator->() { return &statement_; }
    SqliteStatement& operator*() { return statement_; }

private:
    SqliteStatement& statement_;
};

// One SQLite connection, opened so that any thread may use it (callers still
// serialise their operations). Statements are prepared once and cached.
class SqliteConnection {
public:
    enum class Access { ReadWrite, ReadOnly };
    // ReadWrite creates a missing file; ReadOnly needs the file to exist.
    explicit SqliteConnection(const std::string& utf8_path, Access access = Access::ReadWrite);
    ~SqliteConnection();
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    // Runs one or more statements without results.
    void execute(const std::string& sql);

    // The cached statement for this text; use it through StatementUse.
    SqliteStatement& statement(const std::string& sql);

    bool in_transaction() const;

    // How long a statement waits for a lock that another connection holds.
    void set_busy_timeout(int milliseconds);

    // While `stop` is watched, a stop request ends the statement under way
    // (checked every thousand steps of SQLite's machine) and any wait for a
    // lock held elsewhere: the operation fails with a DatabaseError and its
    // transaction rolls back. Use it through SqliteStopWatch.
    void watch_stop(std::stop_token stop);
    // Back to the plain busy timeout; a rollback after it always runs to its end.
    void unwatch_stop();

private:
    static int on_progress(void* connection);
    static int on_busy(void* connection, int attempts);

    sqlite3* db_ = nullptr;
    std::map<std::string, std::unique_ptr<SqliteStatement>, std::less<>> cache_;
    int busy_timeout_ms_ = 0;
    std::stop_token watched_;
    bool watching_ = false;
    std::chrono::steady_clock::time_point busy_since_;
};

// Watches a stop token for the life of the object (see watch_stop).
class SqliteStopWatch {
public:
    SqliteStopWatch(SqliteConnection& connection, std::stop_token stop) : connection_(connection) {
        connection_.watch_stop(std::move(stop));
    }
    ~SqliteStopWatch() { connection_.unwatch_stop(); }
    SqliteStopWatch(const SqliteStopWatch&) = delete;
    SqliteStopWatch& operator=(const SqliteStopWatch&) = delete;

private:
    SqliteConnection& connection_;
};

// BEGIN on construction; ROLLBACK in the destructor unless committed. The
// rollback ends a watched stop first, so that the stop cannot cut it short.
class SqliteTransaction {
public:
    SqliteTransaction(SqliteConnection& connection, bool write);
    ~SqliteTransaction();
    SqliteTransaction(const SqliteTransaction&) = delete;
    SqliteTransaction& operator=(const SqliteTransaction&) = delete;
    void commit();

private:
    SqliteConnection& connection_;
    bool done_ = false;
};

}  // namespace corvane
