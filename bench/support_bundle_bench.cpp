// The export blocks the window while it runs: redaction and the bundle for
// two full logs (the current one rotates past 1,000,000 bytes; a tenth of
// that in the quick run).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "bench_mode.h"
#include "core/diagnostics/diagnostics.h"
#include "platform/utf8_path.h"

namespace {

// Builds a synthetic log in memory, times one redaction of it, then times writing a support bundle
// that holds the same log twice into a randomly named temporary folder. The two steps run one
// after the other on the one log string, so their figures can be set side by side.
double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// A log like a busy day's: mostly synced files, with retries, errors and setup lines.
std::string busy_log(std::size_t bytes) {
    const char* lines[] = {
        "[2026-03-04 10:00:00] Synced [jane.doe@example.com]: Quarterly report 2026 final.pdf\r\n",
        "[2026-03-04 10:00:01] Will retry [Work] C:\\Users\\Jane Doe\\Documents\\Clients\\Acme "
        "Invoices\\March.xlsx: The file is busy.\r\n",
        "[2026-03-04 10:00:02] ERROR | Upload: request to https://www.googleapis.com/upload/drive/"
        "v3/files?uploadType=resumable failed (authorization: Bearer ya29.a0AfH6SMC)\r\n",
        "[2026-03-04 10:00:03] Added source folder for Work: \\\\nas\\share\\Projects -> "
        "Projects/2026\r\n",
        "[2026-03-04 10:00:04] Monitoring started for 3 folders in 2 accounts.\r\n",
    };
    std::string text;
    // Adds whole lines until the size is reached, so the text can run past it by part of a line;
    // the figures below therefore use log.size().
    for (std::size_t i = 0; text.size() < bytes; ++i) text += lines[i % 5];
    return text;
}

}  // namespace

int main() {
    namespace fs = std::filesystem;
    using namespace corvane::diagnostics;
    const std::string log = busy_log(corvane::bench::sized<std::size_t>(1'000'000, 100'000));

    auto start = std::chrono::steady_clock::now();
    const std::string redacted = redact_activity_text(log);
    const double redact_ms = ms_since(start);
    // Bytes divided by 1e3 and then by milliseconds give MB/s: 1,000,000 bytes in 10 ms is 1000 /
    // 10 = 100.
    std::printf("redact_activity_text of %zu bytes: %.1f ms (%.1f MB/s), %zu bytes out\n",
                log.size(), redact_ms, static_cast<double>(log.size()) / 1e3 / redact_ms,
                redacted.size());

    std::random_device random;
    const fs::path folder =
        fs::temp_directory_path() / ("corvane-bundle-bench-" + std::to_string(random()));
    const fs::path destination = folder / "bundle.zip";
    start = std::chrono::steady_clock::now();
    // The raw log goes in, not the redacted copy from above, so any work the call does on the text
    // counts in its time.
    create_support_bundle(corvane::platform::path_to_utf8(destination), diagnostic_sections({}),
                          {{"activity.log", log}, {"activity-previous.log", log}});
    const double bundle_ms = ms_since(start);
    // The share is taken of both logs together: 100,000 bytes written for two logs of 1,000 kB
    // each is 5.0%.
    std::printf(
        "create_support_bundle with two logs of %zu bytes: %.1f ms, %ju bytes written "
        "(%.1f%% of the logs)\n",
        log.size(), bundle_ms, static_cast<std::uintmax_t>(fs::file_size(destination)),
        100.0 * static_cast<double>(fs::file_size(destination)) /
            static_cast<double>(2 * log.size()));
    // With an error code, a failed clean-up does not throw and the run still ends with 0.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}
