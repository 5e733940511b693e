// One worker pass over 2,000 due files through a Drive client without
// latency: the stability window is waited once per pass, not once per file.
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

}  // namespace

// Fills a temporary folder with small files, starts a sync engine on it with a fake Drive client,
// and times a single call that works off the queue. The time the client itself spent is printed
// apart and added to the goal, so the engine is judged on its own cost. The upload count and the
// queue length decide the exit code; the speed does not.
int main() {
    std::random_device random;
    const fs::path root =
        fs::temp_directory_path() / ("corvane-pass-bench-" + std::to_string(random()));
    const fs::path data = root / "data";
    const int files = corvane::bench::sized(2000, 200);
    int status = 0;
    for (int i = 0; i < files; ++i) {
        // File i lands in folder i % 20, so 2,000 files make 20 folders of 100, and file 21 is
        // d1/f21.
        const fs::path file = data / ("d" + std::to_string(i % 20)) / ("f" + std::to_string(i));
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "content " << i;
    }
    {
        auto db = std::make_shared<corvane::SyncDatabase>((root / "sync.sqlite3").string());
        corvane::SyncEngineOptions options;
        options.worker_period = std::chrono::hours(1);  // the bench runs the pass itself
        options.watcher_factory = [] { return std::make_unique<corvane::testing::IdleWatcher>(); };
        corvane::SyncEngine engine(
            db, [](const std::string&) {}, options);
        InstantDrive drive;
        engine.start({{"account-aaaaaaaa", "bench", &drive, data.string(), "", "root"}}, true);
        const auto start = std::chrono::steady_clock::now();
        engine.process_due_files(std::numeric_limits<double>::infinity());
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double fake = std::chrono::duration<double>(drive.spent).count();
        std::printf("pass over %d due files: %.3f s, %d uploads, fake client %.3f s\n", files,
                    seconds, drive.uploads, fake);
        // A pass of 1.5 s with 0.5 s in the fake gives 1.5 / 2.5 = 0.60x; up to 1 is within the
        // goal.
        std::printf("goal: within 2 s plus the fake's time -> %.2fx of goal\n",
                    seconds / (2.0 + fake));
        std::printf("left in queue: %lld\n", static_cast<long long>(db->pending_count()));
        // Comparing the count for equality also catches a file uploaded twice, which an empty
        // queue alone would not show.
        if (drive.uploads != files || db->pending_count() != 0) status = 1;
        // The drive is declared after the engine and so destroyed before it, yet the engine was
        // started with its address; stopping has to come first.
        engine.stop();
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return status;
}
