#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>

namespace corvane::platform {

// What a start-up scan needs of each file, links followed.
struct FileStatus {
    bool regular = false;
    std::int64_t size = 0;
    // The modification time since the Unix epoch: whole seconds and the
    // nanoseconds past them (0 to 999,999,999).
    std::int64_t modified_seconds = 0;
    std::int64_t modified_nanoseconds = 0;
};

// Nothing, with `error` set to the system's reason, when the path cannot be
// read. Linux asks once (one stat) instead of once per property.
std::optional<FileStatus> file_status(const std::filesystem::path& file, std::error_code& error);

}  // namespace corvane::platform
