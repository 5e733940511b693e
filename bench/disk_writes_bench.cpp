// What the program writes to disk (the process's write_bytes in
// /proc/self/io) for two common cases:
//   1. 2,000 small files moved into a watched folder and synced through the
//      real engine, Drive client and the in-process emulator (whose own
//      storage is on a tmpfs, which write_bytes does not count);
//   2. a restart over 20,000 unchanged files: the scan queues them all and
//      the pass finds each one recorded as it is.
// Goals: under 8 KiB per uploaded small file; under 1 MB for the restart.
// Linux only (write_bytes).
//
//   disk_writes_bench [files] [unchanged]   (default 2000 20000; quick run 200 2000)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <thread>

#include "bench_mode.h"
#include "core/drive/drive_client.h"
#include "core/google/google_endpoints.h"
#include "core/net/http_client.h"
#include "core/sync/sync_engine.h"
#include "google_emulator.h"
#include "instant_drive.h"
#include "platform/environment.h"
#include "support/idle_watcher.h"
#include "support/scripted_browser.h"

namespace fs = std::filesystem;
using namespace corvane;

namespace {

// Bytes this process has caused to be written to storage so far.
long long write_bytes() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value) {
        if (key == "write_bytes:") return value;
    }
    return -1;
}

std::uintmax_t size_of(const fs::path& file) {
    std::error_code error;
    const auto size = fs::file_size(file, error);
    return error ? 0 : size;
}

// Case 1. Returns false when the sync did not complete.
bool uploaded_small_files(const fs::path& work, const fs::path& store, int files) {
    const int folders = 20;
    const fs::path staging = work / "staging";
    const fs::path data = work / "data";
    for (int i = 0; i < folders; ++i) {
        fs::create_directories(staging / ("folder-" + std::to_string(i)));
        fs::create_directories(data / ("folder-" + std::to_string(i)));
    }
    // Written before the measurement; moving them in writes no content.
    for (int i = 0; i < files; ++i) {
        std::ofstream(
            staging / ("folder-" + std::to_string(i % folders)) / ("file-" + std::to_string(i)),
            std::ios::binary)
            << "content of file " << i;
    }

    emulator::GoogleEmulator::Options options;
    options.storage_dir = store.string();
    emulator::GoogleEmulator emulator(options);
    emulator.start();
    platform::set_environment_variable(std::string(google::ENDPOINT_OVERRIDE_VARIABLE),
                                       emulator.base_url());
    bool complete = false;
    {
        DriveClient client("account-bench001");
        testing::ScriptedBrowser browser;
        client.connect((work / "client.json").string(), browser.opener());
        const std::string destination = client.ensure_root_folder("Bench");

        const fs::path database = work / "appdata" / "sync.sqlite3";
        auto db = std::make_shared<SyncDatabase>(database.string());
        std::atomic<int> synced{0};
        SyncEngine engine(db, [&](const std::string& line) {
            if (line.starts_with("Synced")) ++synced;
        });
        engine.start({{"account-bench001", "bench", &client, data.string(), "", destination}},
                     false);
        const long long before = write_bytes();
        const auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < files; ++i) {
            const fs::path name =
                fs::path("folder-" + std::to_string(i % folders)) / ("file-" + std::to_string(i));
            fs::rename(staging / name, data / name);
        }
        const auto deadline = started + std::chrono::minutes(5);
        while ((synced < files || db->pending_count() > 0) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        engine.stop();
        const std::uintmax_t wal = size_of(fs::path(database).concat("-wal"));
        db->close();
        const long long written = write_bytes() - before;
        complete = synced == files;
        std::printf("%d small files moved into a watched folder and uploaded\n", files);
        std::printf(
            "  %.2f s, %d synced\n",
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
            synced.load());
        std::printf("  disk writes: %lld bytes, %.1f KiB per file (goal < 8 KiB)\n", written,
                    static_cast<double>(written) / files / 1024.0);
        std::printf("  write-ahead log at the end: %.1f KiB\n", static_cast<double>(wal) / 1024);
    }
    emulator.stop();
    return complete;
}

// Case 2. Returns false when the restart left rows queued.
bool restart_over_unchanged_files(const fs::path& work, int files) {
    const fs::path data = work / "unchanged";
    for (int i = 0; i < files; ++i) {
        const fs::path file = data / ("d" + std::to_string(i % 50)) / ("f" + std::to_string(i));
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << "content " << i;
    }
    const fs::path database = work / "appdata2" / "sync.sqlite3";
    SyncEngineOptions options;
    options.worker_period = std::chrono::hours(1);  // the bench runs the passes itself
    options.watcher_factory = [] { return std::make_unique<corvane::testing::IdleWatcher>(); };
    bench::InstantDrive drive;
    const MonitoringSource source{"account-aaaaaaaa", "bench", &drive, data.string(), "", "root"};
    {
        // The first run, which records every file.
        auto db = std::make_shared<SyncDatabase>(database.string());
        SyncEngine engine(
            db, [](const std::string&) {}, options);
        engine.start({source}, true);
        engine.process_due_files(std::numeric_limits<double>::infinity());
        engine.stop();
        db->close();
    }
    const long long before = write_bytes();
    const int uploads_before = drive.uploads;
    const auto started = std::chrono::steady_clock::now();
    std::int64_t left = 0;
    {
        auto db = std::make_shared<SyncDatabase>(database.string());
        SyncEngine engine(
            db, [](const std::string&) {}, options);
        engine.start({source}, true);
        engine.process_due_files(std::numeric_limits<double>::infinity());
        engine.stop();
        left = db->pending_count();
        db->close();
    }
    const long long written = write_bytes() - before;
    std::printf("restart over %d unchanged files (scan and one pass)\n", files);
    std::printf("  %.2f s, %lld left queued, %d uploads\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
                static_cast<long long>(left), drive.uploads - uploads_before);
    std::printf(
        "  disk writes: %lld bytes, %.1f MB (goal < 1 MB for 20,000 files), %.0f bytes "
        "per file\n",
        written, static_cast<double>(written) / 1e6, static_cast<double>(written) / files);
    return left == 0 && drive.uploads == uploads_before;
}

}  // namespace

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::atoi(argv[1]) : bench::sized(2000, 200);
    const int unchanged = argc > 2 ? std::atoi(argv[2]) : bench::sized(20000, 2000);
    if (files <= 0 || unchanged <= 0) {
        std::fprintf(stderr, "usage: disk_writes_bench [files] [unchanged]\n");
        return 2;
    }
    if (write_bytes() < 0) {
        std::printf("no write_bytes in /proc/self/io here; nothing measured\n");
        return 0;
    }
    std::random_device random;
    const std::string name = "corvane-disk-bench-" + std::to_string(random());
    // The data folder on a real disk; the emulator's storage on a tmpfs.
    const fs::path work = fs::temp_directory_path() / name;
    const fs::path store = fs::path("/dev/shm") / name;
    fs::create_directories(work / "appdata");
    fs::create_directories(store);
    platform::set_environment_variable("APPDATA", (work / "appdata").string());
    platform::set_environment_variable("XDG_DATA_HOME", (work / "keys").string());
    std::ofstream(work / "client.json")
        << R"({"installed":{"client_id":"1234-bench","client_secret":"s"}})";
    http_global_init();

    int status = 0;
    if (!uploaded_small_files(work, store, files)) status = 1;
    if (!restart_over_unchanged_files(work, unchanged)) status = 1;
    std::error_code ignored;
    fs::remove_all(work, ignored);
    fs::remove_all(store, ignored);
    return status;
}
