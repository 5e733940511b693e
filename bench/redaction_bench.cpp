// The redaction of hostile activity logs: one megabyte of each kind of run
// that once made a pattern read a line again from each of its characters.
// The goal is under one second for each log; the figures are printed, not
// judged. The quick run uses a tenth of the size.
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "bench_mode.h"
#include "core/diagnostics/diagnostics.h"

namespace {

struct Hostile {
    const char* name;
    std::string unit;  // repeated to fill each line
    std::size_t line_bytes;
};

// Lines of `line_bytes` made of `unit`, each with a time stamp and an address
// at its end, up to `total` bytes.
std::string hostile_log(const Hostile& hostile, std::size_t total) {
    std::string line = "[2026-03-04 10:00:00] ";
    while (line.size() < hostile.line_bytes) line += hostile.unit;
    line += " jane@example.com\n";
    std::string log;
    while (log.size() < total) log += line;
    return log;
}

}  // namespace

int main() {
    const std::size_t total = corvane::bench::sized<std::size_t>(1'000'000, 100'000);
    const std::vector<Hostile> logs = {
        {"runs of \"a.\" in one line", "a.", total},
        {"runs of \"a-\" in one line", "a-", total},
        {"\"token\" repeated in one line", "token", total},
        {"a version \"1-a-a-...\" in one line", "-a", total},
        {"unclosed quotes in one line", "\"a", total},
        {"\"@a\" repeated in one line", "@a", total},
        {"\"a.@\" repeated in one line", "a.@", total},
        {"\"~a\" and \"..\" repeated in one line", "~a..", total},
        {"\"Bearer \" repeated in one line", "Bearer ", total},
        {"runs of \"a.\" in lines of 4 KB", "a.", 4096},
        {"\"x token=\" in lines of 64 bytes", "x token=", 64},
    };
    double worst_ms = 0;
    for (const Hostile& hostile : logs) {
        const std::string log = hostile_log(hostile, total);
        const auto start = std::chrono::steady_clock::now();
        const std::string redacted = corvane::diagnostics::redact_activity_text(log);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        worst_ms = ms > worst_ms ? ms : worst_ms;
        std::printf("%-40s %8zu bytes: %8.1f ms (%.1f MB/s), %zu bytes out\n", hostile.name,
                    log.size(), ms, static_cast<double>(log.size()) / 1e3 / ms, redacted.size());
    }
    std::printf("slowest hostile log of %zu bytes: %.1f ms (goal: under 1000 ms for 1 MB)\n", total,
                worst_ms);
    return 0;
}
