#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace corvane {

// A local file's size and modification time as the file map records them.
struct FileStamp {
    double modified_time = 0.0;  // seconds since the Unix epoch
    std::int64_t size = 0;
    bool operator==(const FileStamp&) const = default;
};

// Seconds plus nanoseconds x 1e-9, so every run computes the same number for
// an unchanged file.
double modified_seconds(std::filesystem::file_time_type time);

// The stamp of a regular file; nothing when the path no longer names one.
// Other errors (no access) throw std::runtime_error.
std::optional<FileStamp> read_file_stamp(const std::filesystem::path& file);

}  // namespace corvane
