// The start-up scan over 100,000 existing files in 1,000 folders against a
// bare walk of the same tree, batched (the engine's scan) and file by file
// (queue_file for each path).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench_mode.h"
#include "core/sync/sync_engine.h"
#include "instant_drive.h"
#include "support/idle_watcher.h"

namespace {

namespace fs = std::filesystem;

using corvane::bench::InstantDrive;

// Builds a tree of empty files, times a plain walk over it, then has two engines queue the same
// files, one through its start-up scan and one through queue_file. The walk gives both the
// reference time and the number of rows each queue must hold. Both engines share one InstantDrive,
// which has to outlive them, but each has its own database. A wrong row count makes the exit code
// 1, while the speed goal is only printed.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
    std::random_device random;
    const fs::path root =
        fs::temp_directory_path() / ("corvane-scan-bench-" + std::to_string(random()));
    // The databases go into root, beside this folder, so neither the walk nor the scan meets them
    // as files.
    const fs::path data = root / "data";
    const int folders = corvane::bench::sized(1000, 100);
    const int per_folder = corvane::bench::sized(100, 20);
    for (int f = 0; f < folders; ++f) {
        // Spreads the folders over ten groups: number 123 becomes group-3/folder-123.
        const fs::path folder =
            data / ("group-" + std::to_string(f % 10)) / ("folder-" + std::to_string(f));
        fs::create_directories(folder);
        for (int i = 0; i < per_folder; ++i)
            std::ofstream(folder / ("file-" + std::to_string(i) + ".txt"));
    }

    auto start = std::chrono::steady_clock::now();
    long long walked = 0;
    for (const auto& entry : fs::recursive_directory_iterator(data)) {
        if (entry.is_regular_file()) ++walked;
    }
    const double walk = seconds_since(start);
    std::printf("bare walk: %lld files in %.3f s\n", walked, walk);

    int status = 0;
    InstantDrive drive;
    auto options = [] {
        corvane::SyncEngineOptions o;
        // An hour between the worker's rounds keeps it from emptying the queue before the rows are
        // counted.
        o.worker_period = std::chrono::hours(1);
        o.watcher_factory = [] { return std::make_unique<corvane::testing::IdleWatcher>(); };
        return o;
    };
    {
        auto db = std::make_shared<corvane::SyncDatabase>((root / "batched.sqlite3").string());
        corvane::SyncEngine engine(
            db, [](const std::string&) {}, options());
        start = std::chrono::steady_clock::now();
        engine.start({{"account-aaaaaaaa", "bench", &drive, data.string(), "", "root"}}, true);
        const double scan = seconds_since(start);
        std::printf(
            "engine scan (batched): %lld rows in %.3f s, %.0f files/s, %.2fx the walk "
            "(goal within 10x)\n",
            static_cast<long long>(db->pending_count()), scan, walked / scan, scan / walk);
        // One row per file is expected; a missing or a surplus row fails the run.
        if (db->pending_count() != walked) status = 1;
        engine.stop();
    }
    {
        // A new database, so the rows of the batched scan are not counted again.
        auto db = std::make_shared<corvane::SyncDatabase>((root / "single.sqlite3").string());
        corvane::SyncEngine engine(
            db, [](const std::string&) {}, options());
        // Started without the scan and before the clock, so the time and the rows are those of
        // queue_file.
        engine.start({{"account-aaaaaaaa", "bench", &drive, data.string(), "", "root"}}, false);
        start = std::chrono::steady_clock::now();
        for (const auto& entry : fs::recursive_directory_iterator(data)) {
            if (entry.is_regular_file()) engine.queue_file(entry.path().string());
        }
        const double single = seconds_since(start);
        std::printf(
            "queue_file per file (one transaction each): %.3f s, %.0f files/s, %.2fx "
            "the walk\n",
            single, walked / single, single / walk);
        if (db->pending_count() != walked) status = 1;
        engine.stop();
    }
    std::error_code ignored;
    // The error code overload keeps a failed clean-up from throwing and hiding the result.
    fs::remove_all(root, ignored);
    if (status != 0) std::fprintf(stderr, "the queue does not hold one row per file\n");
    return status;
}
