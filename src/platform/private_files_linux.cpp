/*
 * Creates, restricts and writes files and folders for the current user by means of POSIX modes and
 * owner checks. Folder creation walks the path, then inspects the final entry both with and
 * without following links. Files get their mode in the open() call itself, so a new one is not
 * open to others even briefly. Helpers leave the failure reason in errno, and the throwing
 * functions must pick it up before another call changes it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/os_error.h"
#include "platform/private_files.h"

namespace corvane::platform {
namespace {

constexpr mode_t FOLDER_MODE = 0700;
constexpr mode_t FILE_MODE = 0600;

// write() may take fewer bytes than asked, so this goes on from where it stopped and retries after
// a signal. On false, errno holds the reason if there is one; callers use EIO when it is zero.
bool write_all(int fd, std::string_view data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t put = write(fd, data.data() + done, data.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        done += static_cast<std::size_t>(put);
    }
    return true;
}

}  // namespace

void create_private_folder(const std::string& folder) {
    const std::string action = "Could not create the private folder " + folder;
    std::filesystem::path part;
    for (const auto& piece : std::filesystem::path(folder)) {
        part /= piece;
        struct stat info {};
        // stat() follows links, so a link to an existing folder counts as present.
        if (stat(part.c_str(), &info) == 0) continue;
        if (errno != ENOENT) detail::throw_errno(action, errno);
        // EEXIST is accepted because another process may have made the folder since the stat()
        // above; the check after the loop settles whether it is usable.
        if (mkdir(part.c_str(), FOLDER_MODE) != 0 && errno != EEXIST) {
            detail::throw_errno(action, errno);
        }
    }
    struct stat info {};
    if (stat(folder.c_str(), &info) != 0) detail::throw_errno(action, errno);
    if (!S_ISDIR(info.st_mode)) {
        throw SystemError("Could not create the private folder " + folder +
                          ": something else of that name is in the way.");
    }
    struct stat entry {};
    // stat() above described the target; lstat() describes the entry itself, which is the only way
    // to see that it is a link.
    if (lstat(folder.c_str(), &entry) != 0) detail::throw_errno(action, errno);
    if (S_ISLNK(entry.st_mode)) {
        // A link is followed only to a folder of this user, which is then made private.
        if (info.st_uid != geteuid()) {
            throw SystemError("The folder " + folder +
                              " is a link to a folder of another user, which is not used. "
                              "Remove the link or point it at a folder of your own.");
        }
        // restrict_to_owner() skips links, so the target is changed here; chmod() follows the
        // link.
        if ((info.st_mode & 077) != 0 && chmod(folder.c_str(), info.st_mode & 0700) != 0) {
            detail::throw_errno(action, errno);
        }
        return;
    }
    if (!restrict_to_owner(folder)) detail::throw_errno(action, errno);
}

bool restrict_to_owner(const std::string& path) noexcept {
    struct stat info {};
    // A missing path counts as success. Other failures return false with errno set, which the
    // callers put into their message.
    if (lstat(path.c_str(), &info) != 0) return errno == ENOENT;
    if (S_ISLNK(info.st_mode) || info.st_uid != geteuid()) return true;
    // Mode 0600 has no bits in 077 and is left alone; 0644 does, and becomes 0600.
    if ((info.st_mode & 077) == 0) return true;
    // The owner's own bits stay as they are.
    return chmod(path.c_str(), info.st_mode & 0700) == 0;
}

bool owned_by_current_user(const std::string& path) noexcept {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && !S_ISLNK(info.st_mode) && info.st_uid == geteuid();
}

void ensure_private_file(const std::string& path) {
    // O_EXCL makes the existence test and the creation one step, so success means that this call
    // made the file.
    const int fd =
        open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, FILE_MODE);
    if (fd >= 0) {
        close(fd);
        return;
    }
    const int error = errno;
    // Whatever is there already (a link included) is restricted, never replaced.
    if (error == EEXIST) {
        if (!restrict_to_owner(path)) {
            detail::throw_errno("Could not make the file " + path + " private", errno);
        }
        return;
    }
    detail::throw_errno("Could not create the private file " + path, error);
}

void append_private_file(const std::string& path, std::string_view data) {
    const std::string action = "Could not write the file " + path;
    // O_NONBLOCK keeps the open from waiting for a reader when a FIFO is at the path, and O_NOCTTY
    // keeps a terminal there from becoming the controlling one.
    const int fd = open(
        path.c_str(),
        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, FILE_MODE);
    if (fd < 0) detail::throw_errno(action, errno);
    int error = 0;
    struct stat info {};
    // Checking the descriptor rather than the path ties the result to the very file that is
    // written below. Nothing is written until type, owner and mode have passed.
    if (fstat(fd, &info) != 0) {
        error = errno;
    } else if (!S_ISREG(info.st_mode) || info.st_uid != geteuid()) {
        close(fd);
        throw SystemError(action + ": it is not a file of this user.");
    } else if ((info.st_mode & 077) != 0 && fchmod(fd, info.st_mode & 0700) != 0) {
        error = errno;
    }
    if (error == 0 && !write_all(fd, data)) error = errno ? errno : EIO;
    // The descriptor is closed after a failure too, but an earlier error takes precedence over one
    // from close().
    if (close(fd) != 0 && error == 0) error = errno;
    if (error != 0) detail::throw_errno(action, error);
}

void write_new_private_file(const std::string& path, std::string_view data) {
    const std::string action = "Could not write the file " + path;
    const int fd =
        open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, FILE_MODE);
    if (fd < 0) detail::throw_errno(action, errno);
    int error = 0;
    if (!write_all(fd, data)) error = errno ? errno : EIO;
    if (error == 0 && fsync(fd) != 0) error = errno;
    if (close(fd) != 0 && error == 0) error = errno;
    if (error != 0) {
        // The incomplete file is removed so that a retry is not refused by O_EXCL. The reason is
        // already in error, since unlink() may change errno.
        unlink(path.c_str());
        detail::throw_errno(action, error);
    }
}

}  // namespace corvane::platform
