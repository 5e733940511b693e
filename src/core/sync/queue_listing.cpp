/*
 * Reads the queue table in one pass over a private read-only connection and returns it sorted for
 * display. The column check, the row count and the row read share one read transaction, so all
 * three see the same state of the database. Ordering happens in memory after the transaction has
 * ended. A failing database call leaves as an exception, and the destructors then reset the
 * statement, roll back and close the connection.
 */
#include "core/sync/queue_listing.h"

#include <algorithm>

#include "core/sync/database.h"
#include "core/sync/sqlite_handle.h"

namespace corvane {

std::vector<QueuedUpload> read_upload_queue(const std::string& database_path,
                                            std::stop_token stop) {
    SqliteConnection db(database_path, SqliteConnection::Access::ReadOnly);
    db.execute("PRAGMA busy_timeout = 2000");
    std::vector<QueuedUpload> rows;
    SqliteTransaction transaction(db, false);
    {
        // A database of an earlier version, not opened by this one yet, has no size.
        bool has_size = false;
        {
            StatementUse info(db.statement(
                "SELECT 1 FROM pragma_table_info('upload_queue') WHERE name = 'size'"));
            has_size = info->step();
        }
        StatementUse count(db.statement("SELECT COUNT(*) FROM upload_queue"));
        if (count->step()) rows.reserve(static_cast<std::size_t>(count->column_int(0)));
        // Selecting NULL for an absent column keeps index 5 valid, so `size` simply stays empty.
        StatementUse select(db.statement(
            std::string("SELECT account_id, local_path, due_at, attempts, last_error, ") +
            (has_size ? "size" : "NULL") + " FROM upload_queue"));
        while (select->step()) {
            // Tested at 0, 1024, 2048 rows and so on; a stop requested beforehand gives an empty
            // list. The SELECT has no ORDER BY, so a partial result need not hold the rows that
            // would sort first.
            if ((rows.size() & 1023) == 0 && stop.stop_requested()) break;
            QueuedUpload row;
            row.account_id = select->column_text(0);
            row.local_path = select->column_text(1);
            row.due_at = select->column_double(2);
            row.attempts = static_cast<int>(select->column_int(3));
            row.last_error = select->column_text(4);
            if (!select->column_null(5)) row.size = select->column_int(5);
            rows.push_back(std::move(row));
        }
    }
    transaction.commit();
    // Failing rows first, then by due time and path. Sorted here: SQLite's
    // sorter took over half of the read of 100,000 rows, this a tenth.
    std::sort(rows.begin(), rows.end(), [](const QueuedUpload& a, const QueuedUpload& b) {
        // A row with 3 attempts due at 500 precedes one with 0 attempts due at 100.
        const bool a_failing = a.attempts > 0;
        const bool b_failing = b.attempts > 0;
        if (a_failing != b_failing) return a_failing;
        if (a.due_at != b.due_at) return a.due_at < b.due_at;
        if (a.local_path != b.local_path) return a.local_path < b.local_path;
        return a.account_id < b.account_id;
    });
    return rows;
}

}  // namespace corvane
