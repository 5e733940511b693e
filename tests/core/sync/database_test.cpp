/*
 * Exercises the SQLite store behind the sync: the upload queue, the map of uploaded files, kept
 * upload sessions, history destinations and the accounts that take over existing Drive copies.
 * Queue, map and session rows are keyed by account and local path, and a queue row's due time
 * doubles as its version: a caller that passes the due time it saw leaves a row alone that was
 * re-dated meanwhile. Many tests act through SyncDatabase and then look through RawDb, a second
 * connection that sees committed data only. Others prepare old layouts, damage or refusing
 * triggers first, to check that a failed operation leaves nothing half done.
 */
#include "core/sync/database.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "core/sync/queue_listing.h"
#include "core/sync/sqlite_handle.h"
#include "support/files.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::Field;

// Passed as the current time, this makes due_files return the whole queue, however late its rows
// are due.
constexpr double INF = std::numeric_limits<double>::infinity();

// Direct access to the file, for setting up legacy layouts and checking the
// schema behind the class's back.
class RawDb {
public:
    // sqlite3_open creates a missing file, which the tests for old layouts rely on. The check is
    // an EXPECT because the ASSERT macros return from the function and cannot be used in a
    // constructor.
    explicit RawDb(const std::string& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &db_), 0); }
    ~RawDb() { sqlite3_close(db_); }
    // Runs all statements in the string, separated by semicolons. A failing ASSERT returns from
    // exec alone, so the calling test goes on after it.
    void exec(const std::string& sql) {
        char* error = nullptr;
        ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
            << (error ? error : "");
    }
    // Returns the first column of each row as text, so numbers come back as strings such as "0"
    // and SQL NULL as "NULL". Only the first statement in the string is run.
    std::vector<std::string> column(const std::string& sql) {
        std::vector<std::string> values;
        sqlite3_stmt* stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            // SQLite owns this text and may reuse it at the next step, so it is copied into the
            // vector straight away.
            const auto* text = sqlite3_column_text(stmt, 0);
            values.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
        }
        sqlite3_finalize(stmt);
        return values;
    }
    std::vector<std::string> tables() {
        return column("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
    }

private:
    sqlite3* db_ = nullptr;
};

TEST(SyncDatabaseTest, OpeningCreatesTablesInWalModeAndReopeningKeepsRows) {
    testing::TemporaryFolder folder;
    const std::string path = (folder / "nested/deeper/sync.sqlite3");
    {
        SyncDatabase db(path);
        EXPECT_EQ(db.pending_count(), 0);
        db.enqueue("a", "/d/x.txt", 10.0);
        // No queue row exists for this path. The upload is still recorded in the map, and the one
        // pending row seen after reopening is x.txt.
        db.mark_uploaded("a", "/d/y.txt", "drive-y", 1.5, 7);
    }
    {
        SyncDatabase again(path);
        EXPECT_EQ(again.pending_count(), 1);
        ASSERT_TRUE(again.mapped_file("a", "/d/y.txt"));
        EXPECT_EQ(again.mapped_file("a", "/d/y.txt")->drive_file_id, "drive-y");
    }
    RawDb raw(path);
    EXPECT_THAT(raw.tables(), ElementsAre("drive_file_adoption", "file_map", "history_destination",
                                          "upload_queue", "upload_sessions"));
    // WAL mode is stored in the database file itself, so a connection that never asked for it
    // reports it too.
    EXPECT_THAT(raw.column("PRAGMA journal_mode"), ElementsAre("wal"));
    // The queued size, for the bytes left, comes last.
    EXPECT_THAT(
        raw.column("SELECT name FROM pragma_table_info('upload_queue')"),
        ElementsAre("account_id", "local_path", "due_at", "attempts", "last_error", "size"));
    EXPECT_THAT(raw.column("SELECT name FROM pragma_table_info('file_map')"),
                ElementsAre("account_id", "local_path", "drive_file_id", "modified_time", "size"));
}

TEST(SyncDatabaseTest, LegacyTablesMoveUnderTheLegacyAccountWithAllValues) {
    testing::TemporaryFolder folder;
    const std::string path = (folder / "sync.sqlite3");
    {
        RawDb raw(path);
        raw.exec(
            "CREATE TABLE file_map (local_path TEXT PRIMARY KEY, drive_file_id TEXT NOT NULL,"
            " modified_time REAL NOT NULL, size INTEGER NOT NULL);"
            "CREATE TABLE upload_queue (local_path TEXT PRIMARY KEY, due_at REAL NOT NULL,"
            " attempts INTEGER NOT NULL DEFAULT 0, last_error TEXT NOT NULL DEFAULT '');"
            "INSERT INTO file_map VALUES ('/d/a.txt', 'id-a', 12.25, 42);"
            "INSERT INTO upload_queue VALUES ('/d/b.txt', 99.5, 3, 'boom');");
    }
    // The second argument names the account that rows from tables without an account_id column are
    // filed under.
    SyncDatabase db(path, "account-1234abcd");
    const auto mapped = db.mapped_file("account-1234abcd", "/d/a.txt");
    ASSERT_TRUE(mapped);
    EXPECT_EQ(mapped->drive_file_id, "id-a");
    EXPECT_EQ(mapped->modified_time, 12.25);
    EXPECT_EQ(mapped->size, 42);
    const auto due = db.due_files(INF);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].account_id, "account-1234abcd");
    EXPECT_EQ(due[0].local_path, "/d/b.txt");
    EXPECT_EQ(due[0].attempts, 3);
    EXPECT_EQ(due[0].due_at, 99.5);
    RawDb raw(path);
    EXPECT_THAT(raw.column("SELECT last_error FROM upload_queue"), ElementsAre("boom"));
    EXPECT_THAT(raw.tables(), ElementsAre("drive_file_adoption", "file_map", "history_destination",
                                          "upload_queue", "upload_sessions"));
}

TEST(SyncDatabaseTest, OnlyTheTableWithoutAccountColumnIsMigrated) {
    testing::TemporaryFolder folder;
    const std::string path = (folder / "sync.sqlite3");
    {
        RawDb raw(path);
        // The old layout is recognised for each table by itself: file_map already has account_id
        // and must keep account-b, while upload_queue does not and gets the account passed on
        // opening.
        raw.exec(
            "CREATE TABLE file_map (account_id TEXT NOT NULL, local_path TEXT NOT NULL,"
            " drive_file_id TEXT NOT NULL, modified_time REAL NOT NULL, size INTEGER NOT NULL,"
            " PRIMARY KEY (account_id, local_path));"
            "INSERT INTO file_map VALUES ('account-b', '/d/a.txt', 'id-a', 1, 2);"
            "CREATE TABLE upload_queue (local_path TEXT PRIMARY KEY, due_at REAL NOT NULL,"
            " attempts INTEGER NOT NULL DEFAULT 0, last_error TEXT NOT NULL DEFAULT '');"
            "INSERT INTO upload_queue VALUES ('/d/b.txt', 5, 0, '');");
    }
    SyncDatabase db(path, "account-legacy");
    EXPECT_TRUE(db.mapped_file("account-b", "/d/a.txt"));
    EXPECT_FALSE(db.mapped_file("account-legacy", "/d/a.txt"));
    EXPECT_THAT(db.due_files(INF), ElementsAre(Field(&DueFile::account_id, "account-legacy")));
}

TEST(SyncDatabaseTest, FailedMigrationLeavesTheLegacyTablesAsTheyWere) {
    testing::TemporaryFolder folder;
    const std::string path = (folder / "sync.sqlite3");
    {
        RawDb raw(path);
        // A NULL due time cannot enter the new NOT NULL column, so the copy fails
        // after file_map has already been migrated.
        raw.exec(
            "CREATE TABLE file_map (local_path TEXT, drive_file_id TEXT, modified_time REAL,"
            " size INTEGER);"
            "INSERT INTO file_map VALUES ('/d/a.txt', 'id-a', 1, 2);"
            "CREATE TABLE upload_queue (local_path TEXT, due_at REAL, attempts INTEGER,"
            " last_error TEXT);"
            "INSERT INTO upload_queue VALUES ('/d/b.txt', NULL, 0, '');");
    }
    // The constructor has to fail as a whole. Both tables are converted in one transaction, so the
    // finished file_map step is undone together with the failed queue step.
    EXPECT_THROW(SyncDatabase(path, "account-x"), DatabaseError);
    RawDb raw(path);
    // The tables that a successful opening adds are absent as well, so their creation was rolled
    // back too.
    EXPECT_THAT(raw.tables(), ElementsAre("file_map", "upload_queue"));
    EXPECT_THAT(raw.column("SELECT local_path FROM file_map"), ElementsAre("/d/a.txt"));
    EXPECT_THAT(raw.column("SELECT local_path FROM upload_queue"), ElementsAre("/d/b.txt"));
    EXPECT_TRUE(raw.column("SELECT name FROM pragma_table_info('file_map')"
                           " WHERE name = 'account_id'")
                    .empty());
}

TEST(SyncDatabaseTest, AnEarlierDatabaseGainsTheSessionTableAndTheDueIndexAndKeepsItsTables) {
    testing::TemporaryFolder folder;
    const std::string path = folder / "sync.sqlite3";
    // SQLite keeps the text of a CREATE TABLE statement, so comparing it later shows whether the
    // table was rebuilt or altered. The literal therefore has to match to the last space.
    const std::string file_map_sql =
        "CREATE TABLE file_map (account_id TEXT NOT NULL, local_path TEXT NOT NULL,"
        " drive_file_id TEXT NOT NULL, modified_time REAL NOT NULL, size INTEGER NOT NULL,"
        " PRIMARY KEY (account_id, local_path))";
    {
        RawDb raw(path);
        raw.exec(file_map_sql +
                 ";CREATE TABLE upload_queue (account_id TEXT NOT NULL, local_path TEXT NOT NULL,"
                 " due_at REAL NOT NULL, attempts INTEGER NOT NULL DEFAULT 0,"
                 " last_error TEXT NOT NULL DEFAULT '', PRIMARY KEY (account_id, local_path));"
                 "INSERT INTO file_map VALUES ('a', '/d/x', 'id-x', 1.5, 3);"
                 "INSERT INTO upload_queue VALUES ('a', '/d/y', 7.5, 2, 'busy');");
    }
    // The queue window reads it before this version has opened it.
    const auto listed = read_upload_queue(path);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].last_error, "busy");
    // This layout has no size column at all, and the listing must report an unknown size instead
    // of failing on the missing column.
    EXPECT_FALSE(listed[0].size);
    {
        SyncDatabase db(path);
        EXPECT_EQ(db.mapped_file("a", "/d/x")->drive_file_id, "id-x");
        EXPECT_FALSE(db.upload_session("a", "/d/x"));
        EXPECT_THAT(db.due_files(10.0), ElementsAre(Field(&DueFile::attempts, 2)));
        // The row queued before sizes were kept counts as one of unknown size.
        const auto counts = db.queue_counts();
        // Rows of unknown size add nothing to the byte total and are counted apart, so a total of
        // 0 can still mean work is left.
        EXPECT_EQ(counts.bytes, 0);
        EXPECT_EQ(counts.unsized, 1);
        // Queueing the same file again with a size fills it in, and the total goes from 0 to 42.
        db.enqueue("a", "/d/y", 8.0, 42);
        EXPECT_EQ(db.queue_counts().bytes, 42);
    }
    RawDb raw(path);
    EXPECT_THAT(raw.column("SELECT sql FROM sqlite_master WHERE name = 'file_map'"),
                ElementsAre(file_map_sql));
    // The index that SQLite makes for a primary key has a NULL sql entry, so this condition leaves
    // only indexes created by a statement.
    EXPECT_THAT(raw.column("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT "
                           "NULL AND tbl_name = 'upload_queue'"),
                ElementsAre("upload_queue_due"));
    EXPECT_THAT(raw.column("SELECT name FROM pragma_table_info('upload_sessions')"),
                ElementsAre("account_id", "local_path", "session_url", "modified_time", "size"));
}

// A database file with rows in its queue and map, then damaged.
struct DamageCase {
    // Becomes the suffix of the test name, so it may hold only characters that GoogleTest accepts
    // there, such as letters and digits.
    const char* name;
    // Called after the database has been closed, so it can rewrite the file without an open
    // connection in the way.
    std::function<void(const std::string& path)> damage;
};

class DamagedDatabase : public ::testing::TestWithParam<DamageCase> {};

// Runs once for each kind of damage. The unreadable file must survive under another name, and the
// fresh database must remember which accounts have to find their Drive copies again, since the map
// that linked them is gone.
TEST_P(DamagedDatabase, IsKeptAsideAndReplacedByANewOneThatAdopts) {
    testing::TemporaryFolder folder;
    const std::string path = folder / "sync.sqlite3";
    {
        SyncDatabase db(path);
        std::vector<QueueEntry> rows;
        // Two thousand rows in both tables spread over many pages, so cutting the file to a third
        // takes away pages that are in use.
        for (int i = 0; i < 2000; ++i) {
            rows.push_back({"a", "/d/" + std::to_string(i) + ".txt", 1.0});
            db.mark_uploaded("a", "/d/m" + std::to_string(i), "drive-" + std::to_string(i), 1.0, 1);
        }
        db.enqueue_all(rows);
    }
    GetParam().damage(path);
    // Read after the damage and before the reopening, to be compared byte for byte with the file
    // set aside.
    const std::string damaged = testing::read_file(path);

    const OpenedDatabase opened = SyncDatabase::open_or_replace_damaged(path, "legacy", {"a", "b"});
    ASSERT_TRUE(opened.damaged);
    EXPECT_FALSE(opened.damaged->reason.empty());
    // aside_name is a bare file name without a folder, which is why it is joined to the folder
    // again below.
    EXPECT_TRUE(std::regex_match(opened.damaged->aside_name,
                                 std::regex(R"(sync\.sqlite3\.unreadable-\d{8}-\d{6})")))
        << opened.damaged->aside_name;
    EXPECT_EQ(testing::read_file(folder / opened.damaged->aside_name), damaged);
    EXPECT_EQ(opened.database->pending_count(), 0);
    EXPECT_THAT(opened.database->adopting_accounts(), ElementsAre("a", "b"));
    opened.database->enqueue("a", "/d/new.txt", 1.0);

    // The next start opens the new file as it is.
    const OpenedDatabase again = SyncDatabase::open_or_replace_damaged(path, "legacy", {"a"});
    EXPECT_FALSE(again.damaged);
    EXPECT_EQ(again.database->pending_count(), 1);
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedDatabase,
                         ::testing::Values(DamageCase{"Garbage",
                                                      [](const std::string& path) {
                                                          // The file then lacks the header string every SQLite
                                                          // database starts with, so it is not taken for a
                                                          // database.
                                                          testing::write_file(
                                                              path, std::string(70000, 'g'));
                                                      }},
                                           DamageCase{"Truncated",
                                                      [](const std::string& path) {
                                                          // Checkpointed by the close; the tables'
                                                          // pages lie past the cut.
                                                          fs::resize_file(path,
                                                                          fs::file_size(path) / 3);
                                                      }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SyncDatabaseTest, AdoptionEndsOnlyAfterTheScanAndWhenTheQueueHasDrained) {
    testing::TemporaryFolder folder;
    SyncDatabase db(folder / "sync.sqlite3");
    // Adoption ends when two things have happened: the scan has reported its files as queued, and
    // no row of the account is left. Before the scan, an empty queue would say nothing, because
    // the files may not have been found yet.
    db.begin_adoption({"a"});
    db.enqueue("a", "/d/x", 1.0);
    EXPECT_FALSE(db.finish_adoption_if_drained("a"));  // no scan yet
    db.adoption_scan_queued("a");
    EXPECT_FALSE(db.finish_adoption_if_drained("a"));  // a row left
    db.discard("a", "/d/x");
    EXPECT_TRUE(db.finish_adoption_if_drained("a"));
    EXPECT_TRUE(db.adopting_accounts().empty());
}

TEST(SyncDatabaseTest, AnUnopenableDatabaseIsNotMistakenForADamagedOne) {
    testing::TemporaryFolder folder;
    const fs::path path = folder.at("sync.sqlite3");
    fs::create_directories(path);  // a folder where the file should be
    // Failing to open is passed on as an error. Only a file whose content is unreadable is moved
    // aside, since replacing one that merely could not be opened would lose good data.
    EXPECT_THROW(SyncDatabase::open_or_replace_damaged(folder / "sync.sqlite3", "legacy", {}),
                 DatabaseError);
    EXPECT_TRUE(fs::is_directory(path));
    // A single entry in the folder means that nothing was set aside and no new database was made
    // next to it.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
}

#ifndef _WIN32
TEST(SyncDatabaseTest, ADatabaseThatIsALinkIsRefusedAndItsTargetNeverMade) {
    testing::TemporaryFolder folder;
    const fs::path path = folder.at("sync.sqlite3");
    // The missing target comes first. Opening through that link would create the target, and
    // opening through the other would write into it, so each case needs its own check.
    for (const bool dangling : {true, false}) {
        SCOPED_TRACE(dangling ? "link to a missing file" : "link to an existing file");
        const fs::path target = folder.at(dangling ? "missing.sqlite3" : "other.sqlite3");
        if (!dangling) testing::write_file(target, "");
        // Removes the link and not its target. In the first round there is nothing to remove,
        // which fs::remove reports by returning false and not by throwing.
        fs::remove(path);
        fs::create_symlink(target, path);
        try {
            SyncDatabase::open_or_replace_damaged(path, "legacy", {});
            ADD_FAILURE() << "opened through the link";
        } catch (const DatabaseError& error) {
            EXPECT_THAT(error.what(), ::testing::HasSubstr("is a link"));
        }
        EXPECT_EQ(fs::exists(target), !dangling);
        if (!dangling) {
            // SQLite accepts an empty file as a new database, so tables created through the link
            // would show as a size above 0.
            EXPECT_EQ(fs::file_size(target), 0u);
        }
        // Opened as a bare connection, SQLite refuses the link itself.
        EXPECT_THROW(SqliteConnection connection(path), DatabaseError);
        EXPECT_EQ(fs::exists(target), !dangling);
    }
}
#endif

class SyncDatabaseRows : public ::testing::Test {
protected:
    // The order of these members matters: path_ is built from folder_ and db_ from path_. They are
    // destroyed in reverse, so the database closes before its folder goes away.
    testing::TemporaryFolder folder_;
    std::string path_ = (folder_ / "sync.sqlite3");
    SyncDatabase db_{path_};
};

TEST_F(SyncDatabaseRows, EnqueueMovesTheDueTimeAndKeepsFailures) {
    db_.enqueue("a", "/d/x", 10.0);
    db_.retry_later("a", "/d/x", 3, 20.0, "network down");
    // Queueing a row that exists moves only its due time, here from 20 to 30. The three attempts
    // and the error stay, so a new file event does not wipe out the record of earlier failures.
    db_.enqueue("a", "/d/x", 30.0);
    db_.enqueue_all({{"a", "/d/y", 5.0}, {"b", "/d/x", 6.0}});

    const auto rows = db_.due_files(INF);
    ASSERT_EQ(rows.size(), 3u);
    // The rows come by due time, 5, 6 and 30, so the re-dated one is last.
    EXPECT_EQ(rows[2].local_path, "/d/x");
    EXPECT_EQ(rows[2].account_id, "a");
    EXPECT_EQ(rows[2].due_at, 30.0);
    EXPECT_EQ(rows[2].attempts, 3);
    RawDb raw(path_);
    EXPECT_THAT(raw.column("SELECT last_error FROM upload_queue WHERE account_id='a' AND "
                           "local_path='/d/x'"),
                ElementsAre("network down"));
    // The status line's counts: every row, and the one that has failed.
    const auto counts = db_.queue_counts();
    EXPECT_EQ(counts.pending, 3);
    EXPECT_EQ(counts.retrying, 1);
    db_.discard("a", "/d/x");
    EXPECT_EQ(db_.queue_counts().retrying, 0);
}

TEST_F(SyncDatabaseRows, QueuedSizesAddUpAndAQueueingWithoutOneKeepsTheKnownSize) {
    // The sizes 100 and 20 give 120 bytes, and the third row without a size is the one counted as
    // unsized.
    db_.enqueue_all({{"a", "/d/x", 5.0, 100}, {"b", "/d/x", 5.0, 20}, {"a", "/d/y", 5.0}});
    auto counts = db_.queue_counts();
    EXPECT_EQ(counts.bytes, 120);
    EXPECT_EQ(counts.unsized, 1);
    db_.enqueue("a", "/d/x", 9.0);     // a retry: no new size
    db_.enqueue("b", "/d/x", 9.0, 7);  // changed on disk
    db_.enqueue("a", "/d/y", 9.0, 1);
    counts = db_.queue_counts();
    // The first row keeps its 100 bytes, the second falls from 20 to 7 and the third gains 1,
    // which makes 108. Uploading the first then leaves 8.
    EXPECT_EQ(counts.bytes, 108);
    EXPECT_EQ(counts.unsized, 0);
    db_.mark_uploaded("a", "/d/x", "id", 1.0, 100);
    EXPECT_EQ(db_.queue_counts().bytes, 8);
}

TEST_F(SyncDatabaseRows, MakeDueBringsLaterRowsForwardAndNeverMakesOne) {
    db_.enqueue_all({{"a", "/late", 50.0}, {"a", "/soon", 5.0}, {"b", "/late", 60.0}});
    db_.retry_later("a", "/late", 4, 500.0, "quota");
    // The row of a at /late comes forward from 500 to 10, /soon is already due at 5, and /gone has
    // no row and gets none. The row of b at /late is not named, so it stays at 60.
    db_.make_due({{"a", "/late"}, {"a", "/gone"}, {"a", "/soon"}}, 10.0);
    auto rows = db_.due_files(10.0);
    ASSERT_EQ(rows.size(), 2u);
    // Already due earlier: left as it was. Failures stay counted.
    EXPECT_EQ(rows[0].local_path, "/soon");
    EXPECT_EQ(rows[0].due_at, 5.0);
    EXPECT_EQ(rows[1].due_at, 10.0);
    EXPECT_EQ(rows[1].attempts, 4);
    EXPECT_EQ(db_.pending_count(), 3);
    // Only the row still due at 60 moves, to 20. The rows at 5 and 10 lie earlier and keep their
    // times.
    db_.make_all_due(20.0);
    EXPECT_EQ(db_.due_files(20.0).size(), 3u);
    EXPECT_EQ(db_.due_files(20.0)[0].due_at, 5.0);
}

TEST_F(SyncDatabaseRows, TheQueueListingPutsFailuresFirstAndReadsBesideAWriter) {
    // Waiting rows due at the same time come in path order.
    db_.enqueue_all({{"a", "/c", 3.0, 30},
                     {"a", "/e", 1.0},
                     {"a", "/b", 1.0},
                     {"b", "/a", 2.0, 10},
                     {"b", "/d", 1.0}});
    db_.retry_later("a", "/c", 2, 90.0, "Drive is full");
    db_.retry_later("b", "/a", 1, 80.0, "offline");
    // Another connection holds the write lock meanwhile: the listing needs none.
    RawDb writer(path_);
    // BEGIN IMMEDIATE takes the write lock at once. In WAL mode a reader still sees the last
    // committed state, so the zeroed due times must not appear in the listing, which is why 90 is
    // expected further down.
    writer.exec("BEGIN IMMEDIATE; UPDATE upload_queue SET due_at = 0");
    const auto rows = read_upload_queue(path_);
    writer.exec("ROLLBACK");
    std::vector<std::string> order;
    for (const auto& row : rows) order.push_back(row.local_path);
    // The two failed rows lead although they are due last. The other three share a due time and
    // sort by path before account: /b, /d, /e, where sorting by account first would give /b, /e,
    // /d.
    EXPECT_THAT(order, ElementsAre("/a", "/c", "/b", "/d", "/e"));
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0].local_path, "/a");
    EXPECT_EQ(rows[0].last_error, "offline");
    EXPECT_EQ(rows[0].size, 10);
    EXPECT_EQ(rows[1].local_path, "/c");
    EXPECT_EQ(rows[1].attempts, 2);
    EXPECT_EQ(rows[1].due_at, 90.0);
    EXPECT_EQ(rows[2].local_path, "/b");
    EXPECT_FALSE(rows[2].size);
    // A missing file is an error and not an empty queue, so a caller can tell the two apart.
    EXPECT_THROW(read_upload_queue(path_ + ".missing"), DatabaseError);
}

TEST_F(SyncDatabaseRows, DueFilesIsInclusiveAndOrderedByDueTime) {
    db_.enqueue("a", "/late", 30.0);
    db_.enqueue("a", "/now", 20.0);
    db_.enqueue("b", "/early", 10.0);
    // The row due at exactly 20.0 is included, and /early comes first although it was queued last
    // and belongs to another account.
    EXPECT_THAT(db_.due_files(20.0), ElementsAre(Field(&DueFile::local_path, "/early"),
                                                 Field(&DueFile::local_path, "/now")));
    EXPECT_EQ(db_.due_files(INF).size(), 3u);
    EXPECT_TRUE(db_.due_files(9.99).empty());
    EXPECT_EQ(db_.pending_count(), 3);
}

// A few due rows are read through the due index, many in one pass over the
// table; either way exactly the due rows come, earliest first.
TEST_F(SyncDatabaseRows, DueFilesGivesTheDueRowsInOrderForFewAndForMany) {
    std::vector<QueueEntry> entries;
    std::vector<double> times;
    for (int i = 0; i < 6000; ++i) {
        // 7919 shares no factor with 6000, so the remainders run through 0 to 5999 once each in
        // scrambled order, with no ties to make the order ambiguous. The added half keeps the due
        // times off the whole-numbered times asked below: 10.0 gives the ten rows from 0.5 to 9.5,
        // and 6000.0 gives them all.
        const double due = static_cast<double>((i * 7919) % 6000) + 0.5;
        entries.push_back({i % 2 ? "a" : "b", "/d/f" + std::to_string(i), due});
        times.push_back(due);
    }
    db_.enqueue_all(entries);
    std::sort(times.begin(), times.end());
    for (const double now : {0.0, 10.0, 500.0, 4500.0, 6000.0, INF}) {
        const auto rows = db_.due_files(now);
        std::vector<double> got;
        for (const auto& row : rows) got.push_back(row.due_at);
        // upper_bound stops at the first time after now, so this range holds the times up to and
        // including now.
        const std::vector<double> expected(times.begin(),
                                           std::upper_bound(times.begin(), times.end(), now));
        EXPECT_EQ(got, expected) << now;
    }
}

TEST_F(SyncDatabaseRows, RetryLaterCutsTheErrorToFiveHundredCharactersAndCreatesNothing) {
    // 600 two-byte characters: a byte cut would split one in half.
    std::string error;
    for (int i = 0; i < 600; ++i) error += "\xC3\xA9";
    db_.enqueue("a", "/d/x", 1.0);
    db_.retry_later("a", "/d/x", 1, 6.0, error);
    // There is no row for this path, and a failure report must not bring one into the queue.
    db_.retry_later("a", "/d/missing", 1, 6.0, error);

    EXPECT_EQ(db_.pending_count(), 1);
    RawDb raw(path_);
    const auto stored = raw.column("SELECT last_error FROM upload_queue");
    ASSERT_EQ(stored.size(), 1u);
    // Five hundred characters of two bytes each make 1000 bytes, out of the 1200 passed in.
    EXPECT_EQ(stored[0], error.substr(0, 1000));
}

TEST_F(SyncDatabaseRows, RetryLaterWithADueTimeLeavesARowThatWasReDated) {
    db_.enqueue("a", "/d/x", 5.0);
    // The last argument is the due time the caller worked from. The row is due at 5 and not at 4,
    // so nothing is written and false is returned.
    EXPECT_FALSE(db_.retry_later("a", "/d/x", 1, 50.0, "gone", 4.0));
    auto rows = db_.due_files(INF);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].due_at, 5.0);
    EXPECT_EQ(rows[0].attempts, 0);

    // Now the time matches: the failure is recorded, and the row moves from 5 to 50.
    EXPECT_TRUE(db_.retry_later("a", "/d/x", 1, 50.0, "gone", 5.0));
    rows = db_.due_files(INF);
    EXPECT_EQ(rows[0].due_at, 50.0);
    EXPECT_EQ(rows[0].attempts, 1);
    // Without an expected time the result still tells whether a row was there to update.
    EXPECT_FALSE(db_.retry_later("a", "/d/missing", 1, 6.0, "gone"));
}

TEST_F(SyncDatabaseRows, MarkUploadedRecordsTheMapAndRemovesOnlyAnUnchangedRow) {
    db_.mark_uploaded("a", "/d/no-row", "id-1", 1.0, 10);
    EXPECT_TRUE(db_.mapped_file("a", "/d/no-row"));

    db_.enqueue("a", "/d/x", 5.0);
    // The row is still due at 5, the time the upload started from, so it is removed together with
    // writing the map.
    db_.mark_uploaded("a", "/d/x", "id-x", 2.0, 20, 5.0);
    EXPECT_EQ(db_.pending_count(), 0);

    // Re-dated while the upload ran: the map is written, the row stays.
    db_.enqueue("a", "/d/x", 9.0);
    db_.mark_uploaded("a", "/d/x", "id-x2", 3.0, 30, 5.0);
    EXPECT_EQ(db_.pending_count(), 1);
    const auto mapped = db_.mapped_file("a", "/d/x");
    ASSERT_TRUE(mapped);
    EXPECT_EQ(mapped->drive_file_id, "id-x2");
    EXPECT_EQ(mapped->modified_time, 3.0);
    EXPECT_EQ(mapped->size, 30);

    // Without an expected due time the row goes whatever its date is, here 9.
    db_.mark_uploaded("a", "/d/x", "id-x2", 3.0, 30);
    EXPECT_EQ(db_.pending_count(), 0);
    EXPECT_FALSE(db_.mapped_file("b", "/d/x"));
}

TEST_F(SyncDatabaseRows, AFailingStatementRollsBackTheWholeOperation) {
    {
        RawDb raw(path_);
        // RAISE(ABORT) undoes only the statement that fired the trigger and leaves the transaction
        // open. The earlier statements vanish only if the class rolls back itself, which is what
        // this test looks for.
        raw.exec(
            "CREATE TRIGGER refuse_bad INSERT ON upload_queue WHEN NEW.local_path = '/bad'"
            " BEGIN SELECT RAISE(ABORT, 'refused by test'); END;"
            "CREATE TRIGGER refuse_delete DELETE ON upload_queue WHEN OLD.local_path = '/keep'"
            " BEGIN SELECT RAISE(ABORT, 'delete refused'); END;");
    }
    try {
        db_.enqueue_all({{"a", "/good", 1.0}, {"a", "/bad", 1.0}});
        FAIL() << "expected a failure";
    } catch (const DatabaseError& error) {
        // The trigger's text arrives unchanged as the error message.
        EXPECT_STREQ(error.what(), "refused by test");
    }
    // /good was accepted before /bad was refused, and it must be gone as well.
    EXPECT_EQ(db_.pending_count(), 0);

    db_.enqueue("a", "/keep", 1.0);
    // Here the refused step is the removal of the queue row, so the map row must not remain.
    // Otherwise the file would count as uploaded and queued at once.
    EXPECT_THROW(db_.mark_uploaded("a", "/keep", "id", 1.0, 1), DatabaseError);
    EXPECT_FALSE(db_.mapped_file("a", "/keep"));
    // No transaction was left open: later operations commit normally.
    db_.enqueue("a", "/after", 1.0);
    SyncDatabase other(path_);
    // A second connection sees only committed rows, here /keep and /after. A transaction left open
    // by either failure would hide /after from it.
    EXPECT_EQ(other.pending_count(), 2);
}

TEST_F(SyncDatabaseRows, UploadSessionsEndWithTheFileMapRowInOneTransaction) {
    db_.enqueue("a", "/d/x", 5.0);
    db_.keep_upload_session("a", "/d/x", {"http://127.0.0.1:1/s1", 2.5, 10});
    // An account and path hold one session at a time, so this replaces s1. The same path under b
    // is a separate row.
    db_.keep_upload_session("a", "/d/x", {"http://127.0.0.1:1/s2", 3.5, 20});
    db_.keep_upload_session("b", "/d/x", {"http://127.0.0.1:1/b", 1.0, 1});
    auto kept = db_.upload_session("a", "/d/x");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->session_url, "http://127.0.0.1:1/s2");
    EXPECT_EQ(kept->modified_time, 3.5);
    EXPECT_EQ(kept->size, 20);

    // A session that finished for older content: the map row is written, the
    // session ends, the queue row stays for the current content.
    db_.record_earlier_upload("a", "/d/x", "id-old", 3.5, 20);
    EXPECT_FALSE(db_.upload_session("a", "/d/x"));
    EXPECT_EQ(db_.mapped_file("a", "/d/x")->drive_file_id, "id-old");
    EXPECT_EQ(db_.pending_count(), 1);

    // A refused session delete leaves the map row unwritten as well.
    db_.keep_upload_session("a", "/d/x", {"http://127.0.0.1:1/s3", 4.5, 30});
    {
        RawDb raw(path_);
        raw.exec(
            "CREATE TRIGGER keep_session DELETE ON upload_sessions"
            " BEGIN SELECT RAISE(ABORT, 'session delete refused'); END;");
    }
    // Map row, session and queue row change together. With the session delete refused, the map
    // still shows id-old and the queue row remains.
    EXPECT_THROW(db_.mark_uploaded("a", "/d/x", "id-new", 4.5, 30), DatabaseError);
    EXPECT_EQ(db_.mapped_file("a", "/d/x")->drive_file_id, "id-old");
    EXPECT_EQ(db_.pending_count(), 1);
    {
        // The trigger lives in the database file, so it has to be dropped before the same upload
        // can be recorded below.
        RawDb raw(path_);
        raw.exec("DROP TRIGGER keep_session");
    }
    db_.mark_uploaded("a", "/d/x", "id-new", 4.5, 30);
    EXPECT_FALSE(db_.upload_session("a", "/d/x"));
    EXPECT_EQ(db_.mapped_file("a", "/d/x")->drive_file_id, "id-new");
    EXPECT_EQ(db_.pending_count(), 0);

    db_.forget_upload_session("b", "/d/x");
    EXPECT_FALSE(db_.upload_session("b", "/d/x"));
}

TEST_F(SyncDatabaseRows, ADiscardedRowTakesItsSessionAlongAndAReDatedOneKeepsIt) {
    db_.enqueue("a", "/d/gone", 5.0);
    db_.keep_upload_session("a", "/d/gone", {"http://127.0.0.1:1/g", 2.5, 10});
    db_.enqueue("a", "/d/back", 5.0);
    db_.keep_upload_session("a", "/d/back", {"http://127.0.0.1:1/b", 2.5, 10});
    db_.enqueue("a", "/d/back", 8.0);  // a newer event re-dated it

    // Both calls pass 5. It matches /d/gone, which goes with its session, while /d/back is due at
    // 8 by now and keeps its row and session.
    db_.discard("a", "/d/gone", 5.0);
    db_.discard("a", "/d/back", 5.0);
    EXPECT_FALSE(db_.upload_session("a", "/d/gone"));
    EXPECT_TRUE(db_.upload_session("a", "/d/back"));
    EXPECT_EQ(db_.pending_count(), 1);
    // Without an expected due time the row and its session go regardless of the date.
    db_.discard("a", "/d/back");
    EXPECT_FALSE(db_.upload_session("a", "/d/back"));
}

// An account without file map rows is answered without a lookup per file;
// one with rows still gets each of its own, in the order asked.
TEST_F(SyncDatabaseRows, MappedFilesAnswersEachKeyInOrderAcrossAccounts) {
    db_.mark_uploaded("a", "/d/one", "id-1", 1.5, 10);
    db_.mark_uploaded("a", "/d/two", "id-2", 2.5, 20);
    // The result has one slot per key, empty where there is no map row, so positions line up with
    // the request. Both paths asked for b exist under a, which must not leak into its answers.
    const auto mapped = db_.mapped_files(
        {{"b", "/d/one"}, {"a", "/d/two"}, {"a", "/d/none"}, {"a", "/d/one"}, {"b", "/d/two"}});
    ASSERT_EQ(mapped.size(), 5u);
    EXPECT_FALSE(mapped[0]);
    ASSERT_TRUE(mapped[1]);
    EXPECT_EQ(mapped[1]->drive_file_id, "id-2");
    EXPECT_EQ(mapped[1]->modified_time, 2.5);
    EXPECT_EQ(mapped[1]->size, 20);
    EXPECT_FALSE(mapped[2]);
    ASSERT_TRUE(mapped[3]);
    EXPECT_EQ(mapped[3]->drive_file_id, "id-1");
    EXPECT_FALSE(mapped[4]);
}

TEST_F(SyncDatabaseRows, RecordUploadsWritesOnlyRowsThatChangeAndAllOrNothing) {
    db_.mark_uploaded("a", "/d/same", "id-same", 1.5, 10);
    for (const char* path : {"/d/same", "/d/new", "/d/redated"}) db_.enqueue("a", path, 5.0);
    db_.keep_upload_session("a", "/d/new", {"http://127.0.0.1:1/n", 2.5, 20});
    db_.enqueue("a", "/d/redated", 8.0);  // changed again during its upload
    {
        RawDb raw(path_);
        raw.exec("CREATE TABLE writes (n INTEGER)");
        // Fires on UPDATE only, so new rows do not count. It catches a rewrite of /d/same, whose
        // record equals what the map already holds.
        raw.exec(
            "CREATE TRIGGER count_updates AFTER UPDATE ON file_map"
            " BEGIN INSERT INTO writes VALUES (1); END");
    }
    // The last value in each record is the due time the upload started from. It matches the first
    // two rows, while /d/redated is due at 8 by now.
    const std::vector<UploadRecord> records = {
        {"a", "/d/same", "id-same", 1.5, 10, 5.0},
        {"a", "/d/new", "id-new", 2.5, 20, 5.0},
        {"a", "/d/redated", "id-r", 3.5, 30, 5.0},
    };
    // One refused row leaves all three as they were.
    {
        RawDb raw(path_);
        // Refuses the last of the three records, so the work on the first two is already done when
        // the failure comes.
        raw.exec(
            "CREATE TRIGGER refuse BEFORE INSERT ON file_map WHEN NEW.local_path = "
            "'/d/redated' BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }
    EXPECT_THROW(db_.record_uploads(records), DatabaseError);
    EXPECT_FALSE(db_.mapped_file("a", "/d/new"));
    // The three rows are still queued, including the two whose records came before the refused
    // one.
    EXPECT_EQ(db_.pending_count(), 3);
    {
        RawDb raw(path_);
        raw.exec("DROP TRIGGER refuse");
    }
    db_.record_uploads(records);
    EXPECT_EQ(db_.mapped_file("a", "/d/new")->drive_file_id, "id-new");
    EXPECT_FALSE(db_.upload_session("a", "/d/new"));
    // The re-dated row stays queued for its newer content.
    const auto rows = db_.due_files(std::numeric_limits<double>::infinity());
    // The row of /d/same is gone too: an unchanged map row needs no write, but its queue row is
    // finished all the same.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].local_path, "/d/redated");
    RawDb raw(path_);
    // Zero updates: /d/same was left as it was, and the other two were inserted as new rows.
    // Anything counted during the refused call would have been rolled back with it.
    EXPECT_THAT(raw.column("SELECT COUNT(*) FROM writes"), ElementsAre("0"));
}

// The folder to clear, the paths that must lose their rows and the paths that must keep them. The
// paths are stored exactly as spelled here, so the matching has to cope with different spellings
// of one place.
struct ClearCase {
    std::string folder;
    std::vector<std::string> removed;
    std::vector<std::string> kept;
};

// SyncDatabaseRows already derives from testing::Test, so the parameter comes in through
// WithParamInterface. TestWithParam would add a second Test base.
class ClearSource : public SyncDatabaseRows, public ::testing::WithParamInterface<ClearCase> {};

TEST_P(ClearSource, RemovesTheAccountsRowsInsideTheFolderOnly) {
    const auto& param = GetParam();
    for (const auto& paths : {param.removed, param.kept}) {
        for (const auto& path : paths) {
            db_.enqueue("A", path, 1.0);
            db_.mark_uploaded("A", path, "id", 1.0, 1, 99.0);  // row stays: due time differs
            db_.keep_upload_session("A", path, {"http://127.0.0.1:1/" + path, 1.0, 1});
        }
    }
    // Account B has a row for a path inside the cleared folder, to show that the account limits
    // the deletion as well as the folder does.
    db_.enqueue("B", "/Data/a.txt", 1.0);
    db_.mark_uploaded("B", "/Data/a.txt", "id", 1.0, 1, 99.0);

    db_.clear_source("A", param.folder);

    std::set<std::string> queued;
    // The queue is read back with all accounts mixed, so only the rows of A are collected for the
    // checks.
    for (const auto& row : db_.due_files(INF)) {
        if (row.account_id == "A") queued.insert(row.local_path);
    }
    for (const auto& path : param.removed) {
        EXPECT_FALSE(queued.contains(path)) << path;
        EXPECT_FALSE(db_.mapped_file("A", path)) << path;
        EXPECT_FALSE(db_.upload_session("A", path)) << path;
    }
    for (const auto& path : param.kept) {
        EXPECT_TRUE(queued.contains(path)) << path;
        EXPECT_TRUE(db_.mapped_file("A", path)) << path;
        EXPECT_TRUE(db_.upload_session("A", path)) << path;
    }
    EXPECT_TRUE(db_.mapped_file("B", "/Data/a.txt"));
    // The files whose rows went take over their Drive copies.
    EXPECT_THAT(db_.adopting_accounts(), ElementsAre("A"));
}

#ifndef _WIN32
// Whole path parts are compared, so "/Data" covers "/Data/sub/b.txt" and itself but not
// "/Database/c.txt". Doubled slashes, '.' and '..' are resolved first, which puts
// "/x/../Data/b.txt" inside. Letter case counts, so "/data/a.txt" stays. The root covers both of
// its paths and has nothing to keep.
INSTANTIATE_TEST_SUITE_P(
    NativeRules, ClearSource,
    ::testing::Values(ClearCase{"/Data",
                                {"/Data/a.txt", "/Data/sub/b.txt", "//Data/./sub//c.txt", "/Data"},
                                {"/Database/c.txt", "/data/a.txt", "/Other/Data/a.txt"}},
                      ClearCase{"/Data/", {"/Data/a.txt", "/x/../Data/b.txt"}, {"/Data2/a.txt"}},
                      ClearCase{"/", {"/Data/a.txt", "/z.txt"}, {}}));
#else
// Windows names: either separator, any letter case, and the drive or share counts.
INSTANTIATE_TEST_SUITE_P(
    NativeRules, ClearSource,
    ::testing::Values(
        ClearCase{"C:\\Data",
                  {"C:\\Data\\a.txt", "c:\\DATA\\sub\\b.txt", "C:/Data/./sub//c.txt", "C:\\Data"},
                  {"C:\\Database\\c.txt", "D:\\Data\\a.txt", "C:\\Other\\Data\\a.txt"}},
        ClearCase{
            "C:\\Data\\", {"C:\\Data\\a.txt", "C:\\x\\..\\Data\\b.txt"}, {"C:\\Data2\\a.txt"}},
        ClearCase{"C:\\", {"C:\\Data\\a.txt", "c:\\z.txt"}, {"D:\\z.txt"}},
        ClearCase{"\\\\Server\\Share\\Dir",
                  {"\\\\server\\share\\dir\\a.txt"},
                  {"\\\\Server\\Other\\Dir\\a.txt", "C:\\Dir\\a.txt"}}));
#endif

TEST(SyncDatabaseTest, EveryOperationFailsAfterClose) {
    testing::TemporaryFolder folder;
    SyncDatabase db((folder / "sync.sqlite3"));
    // The object outlives its connection here, so an operation called afterwards has to report an
    // error and not reach for the closed handle.
    db.close();
    EXPECT_THROW(db.enqueue("a", "/x", 1.0), DatabaseError);
    EXPECT_THROW(db.due_files(INF), DatabaseError);
    EXPECT_THROW(db.pending_count(), DatabaseError);
    EXPECT_THROW(db.clear_account("a"), DatabaseError);
}

TEST(SyncDatabaseTest, ClearAccountTouchesOnlyThatAccount) {
    testing::TemporaryFolder folder;
    SyncDatabase db((folder / "sync.sqlite3"));
    db.enqueue("a", "/x", 1.0);
    db.mark_uploaded("a", "/y", "id", 1.0, 1);
    db.enqueue("b", "/x", 1.0);
    db.keep_upload_session("a", "/x", {"http://127.0.0.1:1/s", 1.0, 1});
    db.keep_upload_session("b", "/x", {"http://127.0.0.1:1/s", 1.0, 1});
    db.keep_history_destination("a", "folder-a");
    db.keep_history_destination("b", "folder-b");
    db.begin_adoption({"a"});
    // Removes the account's queue, map and session rows and its history destination. The rows of b
    // share the path /x, so a deletion by path alone would show up below.
    db.clear_account("a");
    EXPECT_FALSE(db.upload_session("a", "/x"));
    EXPECT_TRUE(db.upload_session("b", "/x"));
    EXPECT_THAT(db.due_files(INF), ElementsAre(Field(&DueFile::account_id, "b")));
    EXPECT_FALSE(db.mapped_file("a", "/y"));
    EXPECT_FALSE(db.history_destination("a"));
    EXPECT_EQ(db.history_destination("b"), "folder-b");
    // Clearing also ends the adoption started above, whereas reset_history and clear_source start
    // one.
    EXPECT_TRUE(db.adopting_accounts().empty());
}

// A new destination: the history goes with the folder it belonged to, and
// the account's files take over their Drive copies.
TEST(SyncDatabaseTest, ResetHistoryForgetsTheRowsAndAdopts) {
    testing::TemporaryFolder folder;
    SyncDatabase db((folder / "sync.sqlite3"));
    db.mark_uploaded("a", "/y", "id", 1.0, 1);
    db.enqueue("a", "/x", 1.0);
    db.keep_history_destination("a", "folder-a");
    db.mark_uploaded("b", "/y", "id", 1.0, 1);
    // Queue, map and destination go, but unlike after clear_account the account is left adopting:
    // its files are still there and already have copies on Drive.
    db.reset_history("a");
    EXPECT_FALSE(db.mapped_file("a", "/y"));
    EXPECT_EQ(db.pending_count(), 0);
    EXPECT_FALSE(db.history_destination("a"));
    EXPECT_THAT(db.adopting_accounts(), ElementsAre("a"));
    EXPECT_TRUE(db.mapped_file("b", "/y"));
}

// A stop ends a reset both while it waits for another connection's lock
// and in the middle of its deletions; either way the history stays whole,
// and the connection waits for locks as before afterwards.
TEST(SyncDatabaseTest, AStopEndsAResetAndKeepsTheHistory) {
    testing::TemporaryFolder folder;
    SyncDatabase db((folder / "sync.sqlite3"));
    {
        RawDb raw(db.path());
        // The recursive query counts from 0 to 19999 and inserts the 20,000 rows in one statement,
        // which is far quicker than a call per row and gives the reset a sizeable deletion.
        raw.exec(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 19999) "
            "INSERT INTO file_map (account_id, local_path, drive_file_id, modified_time, size) "
            "SELECT 'a', '/f/' || i, 'id', 1.0, 1 FROM n");
    }
    db.keep_history_destination("a", "folder-a");

    {
        SqliteConnection holder(db.path());
        // Holds the write lock, so the reset cannot begin and has to wait. That is the first of
        // the two places where a stop must reach it.
        holder.execute("BEGIN EXCLUSIVE");
        std::stop_source stop;
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            stop.request_stop();
        });
        const auto began = std::chrono::steady_clock::now();
        EXPECT_THROW(db.reset_history("a", stop.get_token()), DatabaseError);
        // Well before the five seconds of the busy timeout.
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
        // The thread uses stop by reference and must be joined before the block ends, since
        // destroying a std::thread that is still joinable terminates the program.
        stopper.join();
        holder.execute("ROLLBACK");
    }
    std::stop_source stopped;
    // The token is already stopped and no lock is held, so this call is ended by the stop itself
    // and not while waiting for another connection.
    stopped.request_stop();
    EXPECT_THROW(db.reset_history("a", stopped.get_token()), DatabaseError);
    // Checked after both failed resets: the last inserted row, the destination and the absence of
    // any adoption show that neither one left a partial result.
    EXPECT_TRUE(db.mapped_file("a", "/f/19999"));
    EXPECT_EQ(db.history_destination("a"), "folder-a");
    EXPECT_TRUE(db.adopting_accounts().empty());

    {
        // The plain busy timeout is back: a lock held for a moment is waited for.
        SqliteConnection holder(db.path());
        holder.execute("BEGIN EXCLUSIVE");
        std::thread releaser([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            holder.execute("ROLLBACK");
        });
        // Blocks until the other thread rolls back after 200 milliseconds. Had the stop handling
        // stayed in place of the timeout, this call could fail at once with a busy error.
        db.enqueue("a", "/x", 1.0);
        releaser.join();
    }
    // Without a stop the reset runs to the end, and it also removes the queue row for /x added
    // just above.
    db.reset_history("a");
    EXPECT_FALSE(db.mapped_file("a", "/f/19999"));
    EXPECT_EQ(db.pending_count(), 0);
}

TEST(SyncDatabaseTest, ThreadsSharingTheConnectionLoseNoRow) {
    testing::TemporaryFolder folder;
    SyncDatabase db((folder / "sync.sqlite3"));
    constexpr int threads = 4;
    constexpr int per_thread = 150;
    {
        // The jthreads join when this vector is destroyed at the end of the block, so the count
        // below runs after all writes.
        std::vector<std::jthread> writers;
        for (int t = 0; t < threads; ++t) {
            // t is captured by value because the loop changes it while the threads run. The rest
            // is captured by reference and outlives the vector.
            writers.emplace_back([&, t] {
                for (int i = 0; i < per_thread; ++i) {
                    const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
                    db.enqueue("a", path, i);
                    // Uploads each third file, i = 0, 3 and so on up to 147, which takes 50 of a
                    // thread's 150 rows off the queue again.
                    if (i % 3 == 0) db.mark_uploaded("a", path, "id", 1.0, 1);
                    db.pending_count();
                }
            });
        }
    }
    // Four threads keep 100 rows each, 400 in all. The division is exact only while per_thread is
    // a multiple of 3: with 151, the loop would upload 51 files but the formula would subtract 50.
    EXPECT_EQ(db.pending_count(), threads * (per_thread - per_thread / 3));
}

}  // namespace
}  // namespace corvane
