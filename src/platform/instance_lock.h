#pragma once

#include <string>

namespace corvane::platform {

// A named lock for the current user session, held by at most one object at a
// time, in this process or any other. Windows: a "Local\" named mutex.
// Linux: flock on "<name>.lock" in runtime_folder(). The lock is held until
// the object is destroyed; a process that ends releases it automatically.
// The name must be non-empty and hold no slash, backslash or NUL; the constructor
// throws SystemError when the lock cannot be tried at all.
class InstanceLock {
public:
    explicit InstanceLock(const std::string& name);
    ~InstanceLock();

    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    bool acquired() const { return acquired_; }

private:
    bool acquired_ = false;
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

}  // namespace corvane::platform
