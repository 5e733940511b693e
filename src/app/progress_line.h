#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace corvane::app {

// What the progress line reads: the engine's counters of this run and the
// queue's counts, both taken by the status refresh.
struct ProgressInputs {
    std::int64_t files_uploaded = 0;
    std::int64_t bytes_uploaded = 0;  // of the finished files
    std::int64_t files_left = 0;      // the whole queue
    std::int64_t bytes_left = 0;      // the queued files' known sizes
    std::int64_t unsized_left = 0;    // queued files whose size is not known
    struct Current {
        std::string name;  // the file's name, not its path
        std::uint64_t stored = 0;
        std::uint64_t total = 0;
    };
    std::optional<Current> current;  // a file larger than one chunk, part stored
};

struct ProgressLine {
    // "This run: 12 files uploaded (3.4 MB) | 5 left (1.2 GB) | video.mp4: 42%"
    std::string line;
    // The short form for the tray's tooltip: "12 uploaded, 5 left (1.2 GB)"
    std::string tooltip;
};

ProgressLine progress_line(const ProgressInputs& in);

// "0 bytes", "1 byte", "999 bytes", "1.0 KB", "1.5 MB", "12 GB": binary
// units, one decimal below ten.
std::string byte_size_text(std::int64_t bytes);

}  // namespace corvane::app
