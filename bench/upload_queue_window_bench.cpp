// Opens the upload queue window over a queue of 100,000 rows (1,000 of them
// failing) and prints how long it takes until the rows are shown, how long
// the GUI thread is held meanwhile, when a new reading replaces the rows and
// during "Retry all now" (with the status line's count query running beside
// it), and how long each step of scrolling through the table takes to paint.
// The window has its first size on a 1366x768 screen.
//
//   upload_queue_window_bench [rows] [--screenshot PNG]
//       (default 100000 rows; quick run 5000). With --screenshot it also saves
//       a picture of the window in the program's style (scripts/screenshot.sh).

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QScrollBar>
#include <QTableView>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/theme.h"
#include "app/upload_queue_window.h"
#include "bench_app_support.h"
#include "bench_mode.h"
#include "core/sync/queue_listing.h"
#include "fake_shell.h"

using namespace corvane;

namespace {

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct Waited {
    double total_ms = 0;
    double longest_block_ms = 0;  // the longest the event loop was held meanwhile
};

// Runs the event loop until `done` or 60 s, and 100 ms longer: the work a
// reading leaves posted (the layout, the first paint of the rows and the
// header) holds the loop too.
template <typename Done>
Waited wait_for(Done done) {
    QElapsedTimer timer;
    timer.start();
    Waited waited;
    qint64 last = timer.nsecsElapsed();
    qint64 done_at = -1;
    while (timer.elapsed() < 60000) {
        if (done_at < 0 && done()) {
            done_at = timer.nsecsElapsed();
            waited.total_ms = static_cast<double>(done_at) / 1e6;
        }
        if (done_at >= 0 && timer.nsecsElapsed() - done_at > 100'000'000) break;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        const qint64 now = timer.nsecsElapsed();
        waited.longest_block_ms =
            std::max(waited.longest_block_ms, static_cast<double>(now - last) / 1e6);
        last = now;
    }
    if (done_at < 0) waited.total_ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    return waited;
}

}  // namespace

int main(int argc, char** argv) {
    bench::ScratchUserFolders folders;
    // The window's first size follows the screen: a common small one.
    folders.give_offscreen_screen(1366, 768);
    QApplication app(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    app.setStyleSheet(app::build_app_stylesheet());
    QString screenshot;
    for (int i = 1; i + 1 < argc; ++i) {
        if (QString::fromLocal8Bit(argv[i]) == QStringLiteral("--screenshot")) {
            screenshot = QString::fromLocal8Bit(argv[i + 1]);
        }
    }
    const int rows =
        argc > 1 && argv[1][0] != '-' ? std::atoi(argv[1]) : bench::sized(100000, 5000);
    if (rows <= 0) {
        std::fprintf(stderr, "usage: upload_queue_window_bench [rows]\n");
        return 2;
    }
    const int failing = std::max(1, rows / 100);

    testing::FakeShell shell;
    config::AccountSettings account;
    account.id = "account-a";
    account.label = "me@example.com";
    account.drive_folder_name = "Backups";
    const std::string root = "/home/me/Documents";
    account.source_folders.push_back({root, "Documents", "Documents"});
    shell.record.accounts.push_back(account);
    const double now = now_seconds();
    auto database = shell.database();
    std::vector<QueueEntry> entries;
    for (int i = 0; i < rows; ++i) {
        entries.push_back(
            {"account-a",
             root + "/folder-" + std::to_string(i % 50) + "/report-" + std::to_string(i) + ".docx",
             now + 3600 + i, 4096 + i});
    }
    database->enqueue_all(entries);
    const char* errors[] = {
        "Google Drive request failed with HTTP 503: Backend Error.",
        "The connection to www.googleapis.com timed out (Operation timed out).",
        "The file /home/me/Documents/report.docx cannot be read for upload: Permission denied",
    };
    for (int i = 0; i < failing; ++i) {
        database->retry_later("account-a", entries[static_cast<std::size_t>(i)].local_path,
                              1 + i % 4, now + 300 + 7 * i, errors[i % 3]);
    }

    QElapsedTimer read_timer;
    read_timer.start();
    const auto listed = read_upload_queue(database->path());
    const double read_ms = static_cast<double>(read_timer.nsecsElapsed()) / 1e6;

    app::UploadQueueWindow window(
        shell, [] { return true; }, nullptr);
    QElapsedTimer open_timer;
    open_timer.start();
    window.open_window();
    double open_ms = 0;
    const Waited opened = wait_for([&] {
        if (window.model().rowCount() != rows) return false;
        window.table()->viewport()->repaint();
        open_ms = static_cast<double>(open_timer.nsecsElapsed()) / 1e6;
        return true;
    });

    if (!screenshot.isEmpty()) {
        // As first opened: failing rows first, each with its next try.
        window.table()->selectRow(1);
        QCoreApplication::processEvents();
        const bool saved = window.grab().save(screenshot);
        window.table()->clearSelection();
        if (!saved) {
            std::fprintf(stderr, "could not save %s\n", qPrintable(screenshot));
            return 1;
        }
    }

    // A refresh: the reading runs on its own thread; only the swap of the
    // rows holds the GUI thread.
    window.refresh();
    const Waited refreshed = wait_for([&] { return !window.busy(); });

    // Every row chosen: the next reading keeps them all chosen.
    window.table()->selectAll();
    window.refresh();
    const Waited all_chosen = wait_for([&] { return !window.busy(); });

    // "Retry all now" on every row, through the shared database on its own task.
    QElapsedTimer retry_timer;
    retry_timer.start();
    testing::field<QPushButton>(window, "queue_retry_all")->click();
    const Waited retried = wait_for([&] {
        return !window.busy() && window.model().rowCount() == rows &&
               window.model().text(rows - 1, app::UploadQueueModel::NextTry) == "Now";
    });

    // Scrolling: 200 jumps across the whole table, each painted at once.
    auto* bar = window.table()->verticalScrollBar();
    std::vector<double> steps;
    for (int step = 0; step <= 200; ++step) {
        QElapsedTimer paint;
        paint.start();
        bar->setValue(bar->maximum() * step / 200);
        window.table()->viewport()->repaint();
        steps.push_back(static_cast<double>(paint.nsecsElapsed()) / 1e6);
    }
    std::sort(steps.begin(), steps.end());
    double total = 0;
    for (double step : steps) total += step;

    std::printf("upload queue window over %d queued rows (%d failing)\n", rows, failing);
    std::printf(
        "  %.0f ms to read the queue through its read-only connection (off the GUI thread)\n",
        read_ms);
    std::printf(
        "  %.0f ms from opening to the rows shown and painted (goal < 300); the event "
        "loop held at most %.0f ms meanwhile\n",
        open_ms, opened.longest_block_ms);
    std::printf(
        "  %.0f ms for a refresh, read to rows replaced; the event loop held at most "
        "%.0f ms (the swap of the rows)\n",
        refreshed.total_ms, refreshed.longest_block_ms);
    std::printf("  with all %d rows chosen, a refresh holds the event loop at most %.0f ms\n", rows,
                all_chosen.longest_block_ms);
    std::printf(
        "  %.0f ms for \"Retry all now\" and the reading after it; the event loop held "
        "at most %.0f ms\n",
        retried.total_ms, retried.longest_block_ms);
    std::printf(
        "  scrolling: %.2f ms per painted step on average, %.2f ms at most "
        "(goal < 16, no stall)\n",
        total / static_cast<double>(steps.size()), steps.back());
    window.stop();
    return window.model().rowCount() == rows ? 0 : 1;
}
