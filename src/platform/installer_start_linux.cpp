#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/installer_start.h"
#include "platform/os_error.h"

namespace corvane::platform {

HeldInstaller::HeldInstaller(const std::string& path) : path_(path), native_(-1) {
    const std::string action = "Could not open the update installer " + path;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) detail::throw_errno(action, errno);
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        const int error = errno;
        close(fd);
        detail::throw_errno(action, error);
    }
    if (!S_ISREG(info.st_mode)) {
        close(fd);
        throw SystemError(action + ": it is not a regular file.");
    }
    // Started as a program; nobody needs to write it any more.
    if (fchmod(fd, S_IRUSR | S_IXUSR) != 0) {
        const int error = errno;
        close(fd);
        detail::throw_errno("Could not make the update installer " + path + " runnable", error);
    }
    native_ = fd;
}

HeldInstaller::~HeldInstaller() {
    if (native_ >= 0) close(static_cast<int>(native_));
}

std::size_t HeldInstaller::read(char* buffer, std::size_t size) {
    while (true) {
        const ssize_t got = ::read(static_cast<int>(native_), buffer, size);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR)
            detail::throw_errno("Could not read the update installer " + path_, errno);
    }
}

LaunchCommand installer_launch_command(const std::string& installer_path,
                                       const std::vector<std::int64_t>& process_ids) {
    // An absolute path cannot be mistaken for an option or looked up on PATH.
    return detail::posix_launch_command(std::filesystem::absolute(installer_path).string(),
                                        process_ids);
}

LaunchCommand installer_launch_command(const HeldInstaller& installer,
                                       const std::vector<std::int64_t>& process_ids) {
    // The waiter has the descriptor under the same number; running it runs
    // the file that was checked, whatever the path names by then.
    return detail::posix_launch_command("/proc/self/fd/" + std::to_string(installer.native()),
                                        process_ids);
}

}  // namespace corvane::platform
