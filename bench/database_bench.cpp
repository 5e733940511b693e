// Queue reads with a large queue: due_files and pending_count over 100,000 rows.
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

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

}  // namespace

int main() {
    namespace fs = std::filesystem;
    std::random_device random;
    const fs::path folder =
        fs::temp_directory_path() / ("corvane-db-bench-" + std::to_string(random()));
    const int rows = corvane::bench::sized(100'000, 10'000);
    {
        corvane::SyncDatabase db((folder / "sync.sqlite3").string());
        std::vector<corvane::QueueEntry> entries;
        entries.reserve(rows);
        std::mt19937 shuffle(7);
        for (int i = 0; i < rows; ++i) {
            entries.push_back({i % 2 ? "account-aaaaaaaa" : "account-bbbbbbbb",
                               "/home/user/Documents/folder-" + std::to_string(i / 100) + "/file-" +
                                   std::to_string(i) + ".txt",
                               1.7e9 + static_cast<double>(shuffle() % 100000)});
        }
        auto start = std::chrono::steady_clock::now();
        db.enqueue_all(entries);
        std::printf("enqueue_all of %d rows: %.1f ms\n", rows, ms_since(start));

        start = std::chrono::steady_clock::now();
        for (int i = 0; i < corvane::bench::sized(1000, 100); ++i)
            db.enqueue("account-cccccccc", "/x/" + std::to_string(i), 1.0);
        std::printf("enqueue one by one: %.3f ms per call\n",
                    ms_since(start) / corvane::bench::sized(1000, 100));

        for (int run = 0; run < 5; ++run) {
            start = std::chrono::steady_clock::now();
            const auto due = db.due_files(std::numeric_limits<double>::infinity());
            const double due_ms = ms_since(start);
            start = std::chrono::steady_clock::now();
            const auto count = db.pending_count();
            const double count_ms = ms_since(start);
            std::printf(
                "due_files: %zu rows in %.1f ms (goal < 50 ms, %.2fx of goal); "
                "pending_count: %lld in %.2f ms (%.3fx of goal)\n",
                due.size(), due_ms, due_ms / 50.0, static_cast<long long>(count), count_ms,
                count_ms / 50.0);
        }
        start = std::chrono::steady_clock::now();
        const auto some = db.due_files(1.7e9 + 1000);
        std::printf("due_files with 1%% due: %zu rows in %.1f ms\n", some.size(), ms_since(start));
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}
