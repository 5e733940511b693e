/*
 * Qt Test cases for the text shown about uploads and for the queue window that lists them. The
 * first three tests feed fixed inputs to pure text functions and compare the exact wording. The
 * last one fills a scratch database, opens the window over it and follows one state through
 * selective retry, opening a folder and retrying everything, so its steps depend on their order.
 * Window work finishes asynchronously, so the test polls the model before it reads rows, then
 * checks the database as well.
 */
#include <QPushButton>
#include <QTableView>
#include <QtTest>
#include <chrono>

#include "app/plain_error.h"
#include "app/progress_line.h"
#include "app/upload_queue_window.h"
#include "fake_shell.h"
#include "platform/utf8_path.h"

using namespace corvane;
using namespace corvane::app;

namespace {

// FAILING has to stay below ROWS: the failing entries are the last FAILING indexes, and the test
// also reads row FAILING as the first waiting one.
constexpr int ROWS = 100000;
constexpr int FAILING = 1000;

ProgressInputs run(std::int64_t files, std::int64_t bytes, std::int64_t left,
                   std::int64_t left_bytes, std::int64_t unsized = 0) {
    // The empty last field means no file is partly uploaded; a case that needs one sets `current`
    // afterwards.
    return {files, bytes, left, left_bytes, unsized, std::nullopt};
}

// Wall-clock seconds since the epoch, the scale used for the due times stored in the queue and for
// the `due_files` cut-off.
double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Lets QTest carry the struct through a data column and QFETCH. The macro specialises a Qt
// template, so it must stand outside the other namespaces with a fully qualified type.
Q_DECLARE_METATYPE(corvane::app::ProgressInputs)

class UploadQueueTest : public QObject {
    Q_OBJECT
private slots:
    // QTest pairs this with `progress_lines` by the `_data` suffix. Values in each row must follow
    // the column order, and their types must match the QFETCH calls.
    void progress_lines_data() {
        QTest::addColumn<ProgressInputs>("in");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("tooltip");
        QTest::newRow("start of a run")
            << run(0, 0, 2000, 5 * 1024 * 1024)
            << "This run: 0 files uploaded (0 bytes) | 2,000 left (5.0 MB)"
            << "0 uploaded, 2,000 left (5.0 MB)";
        // Covers the singular "1 file" and "1 byte". The 2 unsized files turn the known 1536
        // bytes, 1.5 KB, into a lower bound, hence "at least".
        QTest::newRow("one file, some rows of an earlier version")
            << run(1, 1, 3, 1536, 2)
            << "This run: 1 file uploaded (1 byte) | 3 left (at least 1.5 KB)"
            << "1 uploaded, 3 left (at least 1.5 KB)";
        QTest::newRow("all done")
            << run(12345, 3LL * 1024 * 1024 * 1024, 0, 0)
            << "This run: 12,345 files uploaded (3.0 GB) | nothing left to upload"
            << "12,345 uploaded, none left";
        // With 42 of 100 MB stored, 100 - 42 = 58 MB are left and 2048 bytes + 42 MB still reads
        // as 42 MB. The file counts stay at 2 and 1 until the file is complete.
        ProgressInputs large = run(2, 2048, 1, 100LL * 1024 * 1024);
        large.current =
            ProgressInputs::Current{"holiday video.mp4", 42ULL * 1024 * 1024, 100ULL * 1024 * 1024};
        // The stored part moves from left to uploaded.
        QTest::newRow("a large file under way")
            << large
            << "This run: 2 files uploaded (42 MB) | 1 left (58 MB) | holiday video.mp4: 42%"
            << "2 uploaded, 1 left (58 MB), holiday video.mp4 42%";
    }
    void progress_lines() {
        QFETCH(ProgressInputs, in);
        const auto out = progress_line(in);
        QFETCH(QString, line);
        QFETCH(QString, tooltip);
        QCOMPARE(QString::fromStdString(out.line), line);
        QCOMPARE(QString::fromStdString(out.tooltip), tooltip);
    }

    void byte_sizes() {
        // Edges of the rounding: one decimal below 10 units and none at 10. One byte under 1 MB
        // would round to 1024 KB, so it has to move up to "1.0 MB".
        const std::pair<std::int64_t, const char*> cases[] = {
            {0, "0 bytes"},       {1023, "1023 bytes"},        {1024, "1.0 KB"},
            {10 * 1024, "10 KB"}, {1024 * 1024 - 1, "1.0 MB"}, {1536LL << 30, "1.5 TB"},
        };
        for (const auto& [bytes, text] : cases) {
            QCOMPARE(QString::fromStdString(byte_size_text(bytes)), QString(text));
        }
    }

    void failures_in_plain_words() {
        // Both 403 cases share a status but need different advice, so the message text has to
        // decide, not the code alone.
        const std::pair<const char*, const char*> cases[] = {
            {"Google Drive request failed with HTTP 403: The user's Drive storage quota has been "
             "exceeded.",
             "Your Google Drive is full. Free space in Drive; the file is retried."},
            {"Google Drive request failed with HTTP 403: User Rate Limit Exceeded.",
             "Google Drive asked to slow down. The file is retried shortly."},
            {"The connection to www.googleapis.com timed out (Operation timed out).",
             "The connection to Google Drive timed out. The file is retried."},
            {"The connection to www.googleapis.com failed (Could not resolve host).",
             "There is no connection to Google Drive. The file is retried."},
            {"Google Drive request failed with HTTP 503: Backend Error.",
             "Google Drive had a problem on its side. The file is retried."},
            {"The file was moved or deleted before it could be read.",
             "The file was moved or deleted before it could be uploaded."},
            // Nothing known: the text as it came.
            {"Something new went wrong.", "Something new went wrong."},
        };
        for (const auto& [error, plain] : cases) {
            QCOMPARE(QString::fromStdString(plain_error(error)), QString(plain));
        }
    }

    // A queue of 100,000 rows, 1,000 of them failing, as the window lists it.
    void the_window_lists_a_large_queue_failing_first_and_retries() {
        testing::ScratchEnvironment env;
        testing::FakeShell shell;
        const std::string root = platform::path_to_utf8(
            platform::path_from_utf8(env.path(QStringLiteral("home")).toStdString()) / "Data");
        config::AccountSettings account;
        account.id = "account-a";
        account.label = "me@example.com";
        account.drive_folder_id = "folder-1";
        account.drive_folder_name = "Backups";
        account.source_folders.push_back({root, "Data", "Data"});
        shell.record.accounts.push_back(account);

        // Queue entries and expected values both use this, so paths compare equal as strings.
        // Index 99999 lands in sub9, 99998 in sub8.
        const auto file = [&](int i) {
            return platform::path_to_utf8(platform::path_from_utf8(root) /
                                          ("sub" + std::to_string(i % 10)) /
                                          ("file-" + std::to_string(i) + ".txt"));
        };
        const double now = now_seconds();
        auto database = shell.database();
        std::vector<QueueEntry> entries;
        for (int i = 0; i < ROWS; ++i) {
            // Due from one hour ahead, one second apart, so index order is due order and nothing
            // is due yet.
            entries.push_back({"account-a", file(i), now + 3600 + i, 1024});
        }
        database->enqueue_all(entries);
        // The failing ones are the last queued, their next tries five minutes away.
        for (int i = ROWS - FAILING; i < ROWS; ++i) {
            // Later indexes retry sooner: 99999 at now + 301 s, 99000 at now + 1300 s. That
            // reverses the failing block, putting file 99999 in row 0 and file 99000 in row 999.
            database->retry_later("account-a", file(i), 3, now + 300 + (ROWS - i),
                                  "Google Drive request failed with HTTP 503: Backend Error.");
        }

        UploadQueueWindow window(
            shell, [] { return true; }, nullptr);
        window.open_window();
        const auto& model = window.model();
        // Runs the event loop until the rows arrive; the row checks below rely on it.
        QTRY_COMPARE_WITH_TIMEOUT(model.rowCount(), ROWS, 20000);
        QCOMPARE(model.failing(), FAILING);
        // Failing first, soonest retry first; then the waiting rows by due time.
        QCOMPARE(model.row_at(0).local_path, file(ROWS - 1));
        QCOMPARE(model.row_at(FAILING - 1).local_path, file(ROWS - FAILING));
        QCOMPARE(model.row_at(FAILING).local_path, file(0));
        using Column = UploadQueueModel::Column;
        QCOMPARE(model.text(0, Column::Account), std::string("me@example.com"));
        QCOMPARE(model.text(0, Column::DriveTarget),
                 "My Drive / Backups / Data / sub" + std::to_string((ROWS - 1) % 10));
        QCOMPARE(model.text(0, Column::Size), std::string("1.0 KB"));
        QCOMPARE(model.text(0, Column::Attempts), std::string("3 failed"));
        QCOMPARE(model.text(0, Column::LastError),
                 std::string("Google Drive had a problem on its side. The file is retried."));
        QCOMPARE(model.text(0, Column::NextTry), std::string("in 5 min"));
        QCOMPARE(model.text(FAILING, Column::Attempts), std::string("Waiting"));
        QCOMPARE(model.text(FAILING, Column::LastError), std::string());

        // Retry now for the two chosen rows: due now, still counted as failing.
        auto* table = window.table();
        table->selectRow(0);
        // Select without Clear adds to row 0's selection, giving one failing and one waiting row.
        table->selectionModel()->select(model.index(FAILING, 0),
                                        QItemSelectionModel::Select | QItemSelectionModel::Rows);
        auto* retry = testing::field<QPushButton>(window, "queue_retry_selected");
        QVERIFY(retry->isEnabled());
        retry->click();
        QTRY_VERIFY_WITH_TIMEOUT(!window.busy() && model.text(0, Column::NextTry) == "Now", 20000);
        // Needs a fresh clock reading, as `now` predates the click. The other rows are still
        // minutes or more ahead, so just two are due.
        const auto due = database->due_files(now_seconds());
        QCOMPARE(due.size(), std::size_t{2});
        QCOMPARE(model.failing(), FAILING);
        // The reading kept the chosen rows chosen.
        QCOMPARE(table->selectionModel()->selectedRows().size(), 2);

        // Show in folder opens the file's folder.
        table->selectRow(1);
        testing::field<QPushButton>(window, "queue_show_in_folder")->click();
        // The fake dialogs record the opened folder's URL as a title. Row 1 is still file 99998,
        // due right after row 0.
        QCOMPARE(shell.fake_dialogs.asked.back().title,
                 QUrl::fromLocalFile(QString::fromStdString(platform::path_to_utf8(
                                         platform::path_from_utf8(file(ROWS - 2)).parent_path())))
                     .toString());

        testing::field<QPushButton>(window, "queue_retry_all")->click();
        // The last row had the latest due time, over a day ahead, so "Now" there shows that the
        // retry reached the end of the list.
        QTRY_VERIFY_WITH_TIMEOUT(!window.busy() && model.text(ROWS - 1, Column::NextTry) == "Now",
                                 20000);
        QCOMPARE(database->due_files(now_seconds()).size(), std::size_t{ROWS});
        window.stop();
        QVERIFY(!window.isVisible());
    }
};

// Supplies `main` and runs the private slots. The moc include must follow the class because
// Q_OBJECT is used in a source file.
QTEST_MAIN(UploadQueueTest)
#include "upload_queue_test.moc"
