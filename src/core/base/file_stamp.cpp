/*
 * Turns a path into a size and a modification time in seconds, through a single platform status
 * query. The outcome has three forms: a stamp, nothing when no regular file is there, or a
 * FileReadError for other failures. Both routes to a time end in seconds_from.
 */
#include "core/base/file_stamp.h"

#include <chrono>
#include <stdexcept>
#include <system_error>

#include "platform/file_status.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

bool is_gone(const std::error_code& error) {
    // A link loop is no regular file either; it is never worth another try.
    return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory ||
           error == std::errc::too_many_symbolic_link_levels;
}

double seconds_from(std::int64_t seconds, std::int64_t nanos) {
    return static_cast<double>(seconds) + static_cast<double>(nanos) * 1e-9;
}

}  // namespace

FileReadError::FileReadError(std::error_code code)
    : std::runtime_error("The file could not be read: " + code.message()), code_(code) {}

bool FileReadError::too_long() const {
    return code_ == std::errc::filename_too_long;
}

double modified_seconds(fs::file_time_type time) {
    const auto since = std::chrono::file_clock::to_sys(time).time_since_epoch();
    const auto total = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    constexpr std::int64_t billion = 1'000'000'000;
    std::int64_t seconds = total / billion;
    std::int64_t nanos = total % billion;
    // Division truncates toward zero, so times before 1970 leave a negative remainder. Half a
    // second before the epoch gives 0 and -500,000,000, which becomes -1 and 500,000,000.
    if (nanos < 0) {
        nanos += billion;
        seconds -= 1;
    }
    // FileStamp compares its doubles exactly, so this must use the same split and arithmetic as
    // read_file_stamp.
    return seconds_from(seconds, nanos);
}

std::optional<FileStamp> read_file_stamp(const fs::path& file) {
    // One query per file: the start-up scan reads a stamp for every file.
    std::error_code error;
    const auto status = platform::file_status(file, error);
    if (!status) {
        if (is_gone(error)) return std::nullopt;
        throw FileReadError(error);
    }
    if (!status->regular) return std::nullopt;
    return FileStamp{seconds_from(status->modified_seconds, status->modified_nanoseconds),
                     status->size};
}

}  // namespace corvane
