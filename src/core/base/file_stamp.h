#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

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

// A file whose stamp could not be read, with the system's reason.
class FileReadError : public std::runtime_error {
public:
    explicit FileReadError(std::error_code code);
    const std::error_code& code() const { return code_; }
    // The path is longer than the system lets a program name.
    bool too_long() const;

private:
    std::error_code code_;
};

// The stamp of a regular file; nothing when the path no longer names one
// (gone, a folder, a link that leads nowhere or into a loop). Other errors
// (no access, a path too long) throw FileReadError.
std::optional<FileStamp> read_file_stamp(const std::filesystem::path& file);

}  // namespace corvane
