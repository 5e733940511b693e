#include "core/base/file_stamp.h"

#include <chrono>
#include <stdexcept>
#include <system_error>

namespace corvane {

namespace fs = std::filesystem;

namespace {

bool is_gone(const std::error_code& error) {
    // A link loop is no regular file either; it is never worth another try.
    return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory ||
           error == std::errc::too_many_symbolic_link_levels;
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
    if (nanos < 0) {
        nanos += billion;
        seconds -= 1;
    }
    return static_cast<double>(seconds) + static_cast<double>(nanos) * 1e-9;
}

std::optional<FileStamp> read_file_stamp(const fs::path& file) {
    std::error_code error;
    const auto status = fs::status(file, error);
    if (status.type() == fs::file_type::not_found || (error && is_gone(error))) {
        return std::nullopt;
    }
    if (error) throw FileReadError(error);
    if (!fs::is_regular_file(status)) return std::nullopt;
    const auto size = fs::file_size(file, error);
    if (!error) {
        const auto time = fs::last_write_time(file, error);
        if (!error) return FileStamp{modified_seconds(time), static_cast<std::int64_t>(size)};
    }
    if (is_gone(error)) return std::nullopt;
    throw FileReadError(error);
}

}  // namespace corvane
