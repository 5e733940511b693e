// Syncs 2,000 small files in 20 folders through the real engine, Drive client
// and the in-process Google emulator, with the product's settle time,
// stability window and worker period, and prints files per second and
// requests per file. The same sync runs in rounds of two passes, each on a
// fresh emulator and database: one without the progress line's reads and one
// with them, four times a second (more often than the window's once a
// second), the order swapped every round so that a machine getting busier
// favours neither. It prints both rates, their spread and their ratio, so
// the reads' cost stands beside the noise between passes.
//
//   emulator_sync_bench [files] [folders] [rounds]
//       (default 2000 20 3; quick run 200 5 1)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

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

// The emulator counts requests per route from its start, so the sum is a running total; a caller
// takes it before and after the work and subtracts.
int drive_requests(const nlohmann::json& state) {
    int total = 0;
    for (const auto& [route, count] : state["requests"].items()) {
        // The sign-in's own requests are not part of the sync.
        if (route.find("/drive/") != std::string::npos) total += count.get<int>();
    }
    return total;
}

// What one sync measured, filled in by sync_once. main compares drive_files and the uploaded count
// in final_progress with the number of files asked for.
struct Pass {
    bool reads_progress = false;
    double seconds = 0;
    int requests = 0;
    int drive_files = 0;
    int progress_reads = 0;
    RunProgress final_progress;
    bool drained = false;

    // Divides the number of files asked for, not the number that arrived, so the rate means
    // something only for a pass that main finds complete.
    double files_per_second(int files) const { return files / seconds; }
};

// One sync of `data` into a new emulator (signed in anew with `client_file`),
// its content and the database in `work`.
Pass sync_once(const fs::path& work, const fs::path& data, const fs::path& client_file,
               bool reads_progress) {
    fs::create_directories(work / "store");
    emulator::GoogleEmulator::Options options;
    options.storage_dir = (work / "store").string();
    emulator::GoogleEmulator emulator(options);
    emulator.start();
    // Set anew in each pass, because each starts its own emulator, and before the client signs in.
    platform::set_environment_variable(std::string(google::ENDPOINT_OVERRIDE_VARIABLE),
                                       emulator.base_url());

    Pass pass;
    pass.reads_progress = reads_progress;
    {
        DriveClient client("account-bench001");
        testing::ScriptedBrowser browser;
        client.connect(client_file.string(), browser.opener());
        const std::string destination = client.ensure_root_folder("Bench");
        // Taken after sign-in and the creation of the root folder, so neither counts towards the
        // requests per file.
        const int before = drive_requests(emulator.dump_state());

        auto db = std::make_shared<SyncDatabase>((work / "sync.sqlite3").string());
        SyncEngine engine(db, [](const std::string&) {});
        // The clock starts before the engine does, so the first scan of the folder is part of the
        // measured time.
        const auto start = std::chrono::steady_clock::now();
        // The loop below ends as soon as the queue is empty, so it relies on this call having
        // queued the files by the time it returns. If it had not, the pass would end at once and
        // main would see too few files in Drive.
        engine.start({{"account-bench001", "bench", &client, data.string(), "", destination}},
                     true);
        const auto deadline = start + std::chrono::minutes(5);
        auto next_read = start;
        // Both passes watch for the empty queue alike; only the reads differ.
        while (db->pending_count() > 0 && std::chrono::steady_clock::now() < deadline) {
            // The results are thrown away, as only the cost of reading them matters here. With
            // next_read equal to start, the first read comes on the first turn of the loop.
            if (reads_progress && std::chrono::steady_clock::now() >= next_read) {
                (void)engine.run_progress();
                (void)db->queue_counts();
                ++pass.progress_reads;
                // Steps from the planned time, not from now, so a delay loses no reads. If the
                // loop is held up until 600 ms with a read due at 250 ms, it reads then, reads
                // again on the next turn for the one due at 500 ms, and next waits for 750 ms.
                next_read += std::chrono::milliseconds(250);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Taken before the engine stops and the emulator's state is dumped, so neither adds to the
        // time.
        pass.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        pass.final_progress = engine.run_progress();
        // The loop also ends at the five-minute deadline, so the queue is asked again to tell the
        // two endings apart.
        pass.drained = db->pending_count() == 0;
        engine.stop();

        const nlohmann::json state = emulator.dump_state();
        for (const auto& item : state["items"]) {
            // The comparison adds 1 for a file and 0 for a folder, which leaves the root and the
            // subfolders out of the count.
            pass.drive_files += item["mimeType"] != emulator::FOLDER_MIME_TYPE;
        }
        pass.requests = drive_requests(state) - before;
    }
    // The engine, database and client went with the block above, so nothing still uses the
    // emulator when it stops.
    emulator.stop();
    return pass;
}

struct Rates {
    double median = 0;
    double lowest = 0;
    double highest = 0;
};

// Needs at least one pass of the wanted kind, since the median and both ends index into the list;
// main runs both kinds in every round. Three rates give the one at index 1, four give the mean of
// those at 1 and 2.
Rates rates_of(const std::vector<Pass>& passes, bool reads_progress, int files) {
    std::vector<double> rates;
    for (const auto& pass : passes) {
        if (pass.reads_progress == reads_progress) rates.push_back(pass.files_per_second(files));
    }
    std::sort(rates.begin(), rates.end());
    const std::size_t middle = rates.size() / 2;
    const double median =
        rates.size() % 2 == 1 ? rates[middle] : (rates[middle - 1] + rates[middle]) / 2;
    return {median, rates.front(), rates.back()};
}

}  // namespace

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::atoi(argv[1]) : bench::sized(2000, 200);
    const int folders = argc > 2 ? std::atoi(argv[2]) : bench::sized(20, 5);
    const int rounds = argc > 3 ? std::atoi(argv[3]) : bench::sized(3, 1);
    // atoi gives 0 for text that is not a number, so such an argument ends here too.
    if (files <= 0 || folders <= 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: emulator_sync_bench [files] [folders] [rounds]\n");
        return 2;
    }
    std::random_device random;
    const fs::path work =
        fs::temp_directory_path() / ("corvane-sync-bench-" + std::to_string(random()));
    const fs::path data = work / "data";
    // This also creates the work folder itself, which the client file below needs, since opening a
    // stream creates no folders.
    fs::create_directories(work / "appdata");
    platform::set_environment_variable("APPDATA", (work / "appdata").string());
    platform::set_environment_variable("XDG_DATA_HOME", (work / "keys").string());
    const fs::path client_file = work / "client.json";
    std::ofstream(client_file) << R"({"installed":{"client_id":"1234-bench","client_secret":"s"}})";
    // Written once and read by all passes. Each pass has a new database and emulator, so the same
    // files are new to it.
    for (int i = 0; i < files; ++i) {
        const fs::path file =
            data / ("folder-" + std::to_string(i % folders)) / ("file-" + std::to_string(i));
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << "content of file " << i;
    }
    http_global_init();

    std::printf(
        "sync of %d small files in %d folders through the emulator, %d round(s) of a pass "
        "without and a pass with the progress reads\n",
        files, folders, rounds);
    std::vector<Pass> passes;
    int status = 0;
    for (int round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            // Round 0 runs off then on, round 1 on then off, round 2 off then on.
            const bool reads = (round + turn) % 2 == 1;
            const fs::path folder = work / ("pass-" + std::to_string(passes.size()));
            const Pass pass = sync_once(folder, data, client_file, reads);
            std::error_code ignored;
            fs::remove_all(folder, ignored);
            std::printf("  round %d, progress reads %s: %.2f s, %.1f files/s", round + 1,
                        reads ? "on " : "off", pass.seconds, pass.files_per_second(files));
            if (reads) {
                std::printf(" (read %d times; at the end %lld files, %lld bytes uploaded)",
                            pass.progress_reads,
                            static_cast<long long>(pass.final_progress.files_uploaded),
                            static_cast<long long>(pass.final_progress.bytes_uploaded));
            }
            std::printf("\n");
            // Shows each pass as it ends, even when the output goes to a pipe or a file.
            std::fflush(stdout);
            // Three separate checks: the queue emptied in time, Drive holds every file, and the
            // engine counted as many uploads. A pass that fails one still enters the rates, but
            // the exit status becomes 1.
            if (!pass.drained || pass.drive_files != files ||
                pass.final_progress.files_uploaded != files) {
                std::printf("  that pass left %d of %d files in Drive, %lld counted as uploaded\n",
                            pass.drive_files, files,
                            static_cast<long long>(pass.final_progress.files_uploaded));
                status = 1;
            }
            passes.push_back(pass);
        }
    }

    const Rates off = rates_of(passes, false, files);
    const Rates on = rates_of(passes, true, files);
    // For 2,000 files in 20 folders this is 2 + 40 / 2000 = 2.02; the quick run's 200 in 5 give
    // 2.05.
    const double expected = 2.0 + 2.0 * folders / files;
    // Comes from the last pass alone.
    const double requests = static_cast<double>(passes.back().requests) / files;
    std::printf("  %.1f files/s without the progress reads (median; %.1f to %.1f) (goal >= 200)\n",
                off.median, off.lowest, off.highest);
    std::printf("  %.1f files/s with the progress reads (median; %.1f to %.1f)\n", on.median,
                on.lowest, on.highest);
    // Example: rates of 200, 210 and 220 without reads spread from 0.952 to 1.048, so a median of
    // 205 with them, 0.976, lies within the noise. A single round always shows a spread of 1.000
    // to 1.000 and says nothing about noise.
    std::printf(
        "  with/without: %.3f; the passes without reads alone spread %.3f to %.3f of their "
        "median\n",
        on.median / off.median, off.lowest / off.median, off.highest / off.median);
    std::printf("  %.3f Drive requests per file (expected %.3f: 2, plus 2 per new folder)\n",
                requests, expected);
    std::error_code ignored;
    fs::remove_all(work, ignored);
    // Reflects only whether the passes were complete; a rate below the goal does not change it.
    return status;
}
