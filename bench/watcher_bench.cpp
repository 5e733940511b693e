// Folder watcher figures: start-up time over a large tree, the delay from a
// write to the handler call, and the memory the watcher holds.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "bench_mode.h"
#include "platform/folder_watcher.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using corvane::platform::FolderWatcher;
using corvane::platform::WatchEvent;

namespace {

// The two goals are printed beside the measured figures and as a ratio to them; missing one does
// not change the exit code.
constexpr double START_GOAL_MS = 2000;
constexpr double LATENCY_GOAL_MS = 100;

// Takes the number from the VmRSS line: stol skips the blanks before it and stops at the unit, so
// "VmRSS:   5120 kB" gives 5120. The result is -1 where no such line can be read.
long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main() {
    const int folders = corvane::bench::sized(10'000, 500);
    const int latency_samples = corvane::bench::sized(200, 20);
    // mkdtemp replaces the X's in place, so the path must be a writable string, and afterwards it
    // holds the real folder name.
    std::string pattern = (fs::temp_directory_path() / "watcher-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path root = pattern;

    // Folders of 99 subfolders each: 100 of them make 10,000 folders.
    const int tops = folders / 100;
    int made = 0;
    // Each top folder counts towards the total as well: 500 folders become d0 to d4 with s0 to s98
    // in each.
    for (int i = 0; made < folders; ++i) {
        const fs::path top = root / ("d" + std::to_string(i));
        fs::create_directory(top);
        ++made;
        for (int j = 0; j < 99 && made < folders; ++j, ++made) {
            fs::create_directory(top / ("s" + std::to_string(j)));
        }
    }

    // Guards seen_path, which the handler writes and the wait below reads.
    std::mutex mutex;
    std::condition_variable seen_changed;
    std::string seen_path;

    // Read before the watcher is created, so the difference also covers what create and schedule
    // allocate, while the timer covers start alone.
    const long rss_before = resident_kib();
    auto watcher = FolderWatcher::create();
    watcher->schedule(root.string());
    const auto start_begin = Clock::now();
    watcher->start([&](const WatchEvent& event) {
        std::lock_guard lock(mutex);
        seen_path = event.path;
        seen_changed.notify_all();
    });
    const double start_ms = ms_since(start_begin);
    const long rss_after = resident_kib();

    std::vector<double> latencies;
    for (int i = 0; i < latency_samples; ++i) {
        // Neighbouring samples lie in different folders, so the path left by the previous event
        // cannot satisfy the next wait. With 5 top folders, sample 7 writes d2/s7/f.txt.
        const fs::path file =
            root / ("d" + std::to_string(i % tops)) / ("s" + std::to_string(i % 99)) / "f.txt";
        const auto write_begin = Clock::now();
        // The temporary stream is flushed and closed at the end of this statement, so the delay
        // includes opening and closing the file. An event that arrives before the wait is not
        // lost, because the predicate is tested first.
        std::ofstream(file, std::ios::app) << i;
        std::unique_lock lock(mutex);
        if (!seen_changed.wait_for(lock, std::chrono::seconds(5),
                                   [&] { return seen_path == file.string(); })) {
            std::fprintf(stderr, "no event for %s\n", file.c_str());
            return 1;
        }
        latencies.push_back(ms_since(write_begin));
    }
    watcher->stop();
    watcher->join(std::chrono::seconds(5));
    // The watcher goes before the tree does, so the removal is not watched.
    watcher.reset();
    fs::remove_all(root);

    std::sort(latencies.begin(), latencies.end());
    // With 20 samples these are indexes 10 and 19, so p99 equals the maximum; with 200 they are
    // 100 and 198, the second largest.
    const double median = latencies[latencies.size() / 2];
    const double p99 = latencies[latencies.size() * 99 / 100];
    const double worst = latencies.back();

    std::printf("watcher start-up, %d folders: %.1f ms (goal < %.0f ms, %.3f of goal)\n", folders,
                start_ms, START_GOAL_MS, start_ms / START_GOAL_MS);
    std::printf(
        "write-to-handler latency, %d writes: median %.3f ms, p99 %.3f ms, max %.3f ms "
        "(goal < %.0f ms, max at %.3f of goal)\n",
        latency_samples, median, p99, worst, LATENCY_GOAL_MS, worst / LATENCY_GOAL_MS);
    std::printf(
        "resident memory: %ld KiB before start, %ld KiB watching (+%ld KiB, %.1f bytes "
        "per folder)\n",
        rss_before, rss_after, rss_after - rss_before, (rss_after - rss_before) * 1024.0 / folders);
    return 0;
}
