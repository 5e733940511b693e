// Queue reads with a large queue: 100,000 rows enqueued at once and 1,000
// one by one, due at random times over a day (a tenth of both in the quick
// run).
//
// The goal of 50 ms is for the read that the worker makes every second
// while it holds the database lock that the window's queue count waits for:
// due_files as of now. That read needs only the rows already due, and the
// due index finds a few thousand of them without reading the rest of the
// queue. Reading the whole queue as due (the first pass after a full scan,
// or "Retry queued uploads") returns every row, so it costs in proportion to
// the queue, and the goal does not fit it: it comes once, before a pass that
// reads each of those files twice, waits a second for them and uploads
// them, which takes far longer than the read.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "bench_mode.h"
#include "core/sync/database.h"

namespace {

constexpr double GOAL_MS = 50.0;
constexpr double DAY_START = 1.7e9;
constexpr int DAY_SECONDS = 86'400;
constexpr int RUNS = 5;

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

struct Timing {
    std::size_t rows = 0;
    double median_ms = 0;
    double worst_ms = 0;
};

Timing time_due_files(corvane::SyncDatabase& db, double now) {
    std::vector<double> times;
    Timing timing;
    for (int run = 0; run < RUNS; ++run) {
        const auto start = std::chrono::steady_clock::now();
        const auto due = db.due_files(now);
        times.push_back(ms_since(start));
        timing.rows = due.size();
    }
    std::sort(times.begin(), times.end());
    timing.median_ms = times[times.size() / 2];
    timing.worst_ms = times.back();
    return timing;
}

}  // namespace

int main() {
    namespace fs = std::filesystem;
    std::random_device random;
    const fs::path folder =
        fs::temp_directory_path() / ("corvane-db-bench-" + std::to_string(random()));
    const int rows = corvane::bench::sized(100'000, 10'000);
    const int singles = corvane::bench::sized(1'000, 100);
    int status = 0;
    {
        corvane::SyncDatabase db((folder / "sync.sqlite3").string());
        std::vector<corvane::QueueEntry> entries;
        entries.reserve(static_cast<std::size_t>(rows));
        std::mt19937 shuffle(7);
        std::vector<double> due_times;
        for (int i = 0; i < rows + singles; ++i) {
            due_times.push_back(DAY_START + static_cast<double>(shuffle() % DAY_SECONDS));
        }
        for (int i = 0; i < rows; ++i) {
            entries.push_back({i % 2 ? "account-aaaaaaaa" : "account-bbbbbbbb",
                               "/home/user/Documents/folder-" + std::to_string(i / 100) + "/file-" +
                                   std::to_string(i) + ".txt",
                               due_times[static_cast<std::size_t>(i)]});
        }
        auto start = std::chrono::steady_clock::now();
        db.enqueue_all(entries);
        std::printf("enqueue_all of %d rows: %.1f ms\n", rows, ms_since(start));

        start = std::chrono::steady_clock::now();
        for (int i = 0; i < singles; ++i) {
            db.enqueue("account-cccccccc", "/x/" + std::to_string(i),
                       due_times[static_cast<std::size_t>(rows + i)]);
        }
        std::printf("enqueue one by one: %.3f ms per call\n", ms_since(start) / singles);

        const int queued = rows + singles;
        std::printf("queue of %d rows; due_files, median and worst of %d runs:\n", queued, RUNS);
        // The worker's reads: as of a moment when the rows of the last minute
        // and of the last hour have become due.
        for (const auto& [label, seconds] :
             {std::pair{"a minute", 60}, std::pair{"an hour", 3'600}}) {
            const double now = DAY_START + seconds;
            const auto expected = static_cast<std::size_t>(std::count_if(
                due_times.begin(), due_times.end(), [&](double t) { return t <= now; }));
            const Timing timing = time_due_files(db, now);
            std::printf(
                "  as of now, %s of due rows: %zu rows in %.2f ms (worst %.2f ms; goal < "
                "%.0f ms, %.3fx of goal)\n",
                label, timing.rows, timing.median_ms, timing.worst_ms, GOAL_MS,
                timing.worst_ms / GOAL_MS);
            if (timing.rows != expected) status = 1;
        }
        const Timing all = time_due_files(db, std::numeric_limits<double>::infinity());
        std::printf(
            "  the whole queue due: %zu rows in %.1f ms (worst %.1f ms), %.2f us per row "
            "(no goal: once per pass over all of them)\n",
            all.rows, all.median_ms, all.worst_ms,
            all.median_ms * 1000.0 / static_cast<double>(std::max<std::size_t>(all.rows, 1)));
        if (all.rows != static_cast<std::size_t>(queued)) status = 1;

        start = std::chrono::steady_clock::now();
        const auto count = db.pending_count();
        const double count_ms = ms_since(start);
        std::printf("pending_count: %lld in %.2f ms (%.3fx of the %.0f ms goal)\n",
                    static_cast<long long>(count), count_ms, count_ms / GOAL_MS, GOAL_MS);
        if (count != queued) status = 1;
    }
    if (status != 0) std::fprintf(stderr, "due_files or pending_count counted the wrong rows\n");
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return status;
}
