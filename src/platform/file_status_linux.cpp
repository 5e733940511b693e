/*
 * Fills a FileStatus from a single stat call, so its fields come from one look at the file.
 */
#include "platform/file_status.h"

#include <sys/stat.h>

#include <cerrno>

namespace corvane::platform {

std::optional<FileStatus> file_status(const std::filesystem::path& file, std::error_code& error) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) {
        error = std::error_code(errno, std::generic_category());
        return std::nullopt;
    }
    // Removes an error left over from an earlier call. Folders and other non-regular files also
    // count as success, with `regular` false.
    error.clear();
    FileStatus status;
    status.regular = S_ISREG(info.st_mode);
    status.size = static_cast<std::int64_t>(info.st_size);
    status.modified_seconds = static_cast<std::int64_t>(info.st_mtim.tv_sec);
    status.modified_nanoseconds = static_cast<std::int64_t>(info.st_mtim.tv_nsec);
    return status;
}

}  // namespace corvane::platform
