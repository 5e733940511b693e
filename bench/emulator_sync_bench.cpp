// Syncs 2,000 small files in 20 folders through the real engine, Drive client
// and the in-process Google emulator, with the product's settle time,
// stability window and worker period, and prints files per second and
// requests per file. Meanwhile it reads the progress line's figures four
// times a second, more often than the window does, so their cost is in
// the figure.
//
//   emulator_sync_bench [files] [folders]      (default 2000 20; quick run 200 5)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "bench_mode.h"
#include "core/drive/drive_client.h"
#include "core/google/google_endpoints.h"
#include "core/net/http_client.h"
#include "core/sync/sync_engine.h"
#include "google_emulator.h"
#include "platform/environment.h"
#include "support/scripted_browser.h"

namespace fs = std::filesystem;
using namespace corvane;

namespace {

int drive_requests(const nlohmann::json& state) {
    int total = 0;
    for (const auto& [route, count] : state["requests"].items()) {
        // The sign-in's own requests are not part of the sync.
        if (route.find("/drive/") != std::string::npos) total += count.get<int>();
    }
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::atoi(argv[1]) : bench::sized(2000, 200);
    const int folders = argc > 2 ? std::atoi(argv[2]) : bench::sized(20, 5);
    if (files <= 0 || folders <= 0) {
        std::fprintf(stderr, "usage: emulator_sync_bench [files] [folders]\n");
        return 2;
    }
    std::random_device random;
    const fs::path work =
        fs::temp_directory_path() / ("corvane-sync-bench-" + std::to_string(random()));
    const fs::path data = work / "data";
    fs::create_directories(work / "appdata");
    fs::create_directories(work / "store");
    platform::set_environment_variable("APPDATA", (work / "appdata").string());
    platform::set_environment_variable("XDG_DATA_HOME", (work / "keys").string());
    std::ofstream(work / "client.json")
        << R"({"installed":{"client_id":"1234-bench","client_secret":"s"}})";
    for (int i = 0; i < files; ++i) {
        const fs::path file =
            data / ("folder-" + std::to_string(i % folders)) / ("file-" + std::to_string(i));
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << "content of file " << i;
    }

    emulator::GoogleEmulator::Options options;
    options.storage_dir = (work / "store").string();
    emulator::GoogleEmulator emulator(options);
    emulator.start();
    platform::set_environment_variable(std::string(google::ENDPOINT_OVERRIDE_VARIABLE),
                                       emulator.base_url());
    http_global_init();

    int status = 0;
    {
        DriveClient client("account-bench001");
        testing::ScriptedBrowser browser;
        client.connect((work / "client.json").string(), browser.opener());
        const std::string destination = client.ensure_root_folder("Bench");
        const int before = drive_requests(emulator.dump_state());

        auto db = std::make_shared<SyncDatabase>((work / "sync.sqlite3").string());
        SyncEngine engine(db, [](const std::string&) {});
        const auto start = std::chrono::steady_clock::now();
        engine.start({{"account-bench001", "bench", &client, data.string(), "", destination}},
                     true);
        const auto deadline = start + std::chrono::minutes(5);
        int progress_reads = 0;
        auto next_read = start;
        while (db->pending_count() > 0 && std::chrono::steady_clock::now() < deadline) {
            if (std::chrono::steady_clock::now() >= next_read) {
                (void)engine.run_progress();
                (void)db->queue_counts();
                ++progress_reads;
                next_read += std::chrono::milliseconds(250);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const RunProgress final_progress = engine.run_progress();
        engine.stop();

        const nlohmann::json state = emulator.dump_state();
        int uploaded = 0;
        for (const auto& item : state["items"]) {
            uploaded += item["mimeType"] != emulator::FOLDER_MIME_TYPE;
        }
        const int requests = drive_requests(state) - before;
        const double expected = 2.0 + 2.0 * folders / files;
        std::printf("sync of %d small files in %d folders through the emulator\n", files, folders);
        std::printf("  %.2f s from start to an empty queue (settle and stability included)\n",
                    seconds);
        std::printf("  %.1f files/s (goal >= 200)\n", files / seconds);
        std::printf("  %.3f Drive requests per file (expected %.3f: 2, plus 2 per new folder)\n",
                    static_cast<double>(requests) / files, expected);
        std::printf("  Drive files: %d of %d\n", uploaded, files);
        std::printf(
            "  progress read %d times meanwhile; at the end: %lld files, %lld bytes "
            "uploaded in this run\n",
            progress_reads, static_cast<long long>(final_progress.files_uploaded),
            static_cast<long long>(final_progress.bytes_uploaded));
        if (uploaded != files || db->pending_count() != 0 ||
            final_progress.files_uploaded != files) {
            status = 1;
        }
    }
    emulator.stop();
    std::error_code ignored;
    fs::remove_all(work, ignored);
    return status;
}
