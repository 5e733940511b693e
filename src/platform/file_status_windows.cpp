/*
 * Builds a FileStatus from separate queries for type, size and time, any of which can fail if the
 * file disappears in between, and converts the time to the Unix epoch.
 */
#include "platform/file_status.h"

#include <chrono>

namespace corvane::platform {

namespace fs = std::filesystem;

// The standard library's three queries, as every earlier version read them,
// so the times recorded in the file map stay comparable.
std::optional<FileStatus> file_status(const fs::path& file, std::error_code& error) {
    const auto type = fs::status(file, error);
    if (error) return std::nullopt;
    if (type.type() == fs::file_type::not_found) {
        error = std::make_error_code(std::errc::no_such_file_or_directory);
        return std::nullopt;
    }
    FileStatus status;
    // Anything but a regular file succeeds with zero size and times.
    if (!fs::is_regular_file(type)) return status;
    status.regular = true;
    const auto size = fs::file_size(file, error);
    if (error) return std::nullopt;
    const auto time = fs::last_write_time(file, error);
    if (error) return std::nullopt;
    const auto since = std::chrono::file_clock::to_sys(time).time_since_epoch();
    const auto total = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    constexpr std::int64_t billion = 1'000'000'000;
    status.size = static_cast<std::int64_t>(size);
    status.modified_seconds = total / billion;
    status.modified_nanoseconds = total % billion;
    // Division rounds towards zero, so times before 1970 need a shift: -1.5 seconds gives -1 and
    // -500,000,000, corrected to -2 and 500,000,000.
    if (status.modified_nanoseconds < 0) {
        status.modified_nanoseconds += billion;
        status.modified_seconds -= 1;
    }
    return status;
}

}  // namespace corvane::platform
