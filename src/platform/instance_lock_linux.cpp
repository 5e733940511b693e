/*
 * Takes a named lock by opening a file in the runtime folder and trying flock on it without
 * waiting. A lock held elsewhere only leaves acquired() false, while other failures throw.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/environment.h"
#include "platform/instance_lock.h"
#include "platform/os_error.h"

namespace corvane::platform {
InstanceLock::InstanceLock(const std::string& name) {
    detail::check_lock_name(name);
    const std::string path = runtime_folder() + "/" + name + ".lock";
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) detail::throw_errno("Could not open the lock file " + path, errno);
    int result;
    do {
        result = flock(fd_, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
        acquired_ = true;
        return;
    }
    // Saved first, since close may change errno.
    const int error = errno;
    close(fd_);
    fd_ = -1;
    if (error != EWOULDBLOCK) detail::throw_errno("Could not lock the file " + path, error);
    // The file itself stays: removing it would let two holders lock
    // different files of the same name.
}

InstanceLock::~InstanceLock() {
    // Closing the descriptor releases the lock; O_CLOEXEC keeps executed programs from holding it
    // on.
    if (fd_ >= 0) close(fd_);
}

}  // namespace corvane::platform
