/*
 * Mounts a size-limited tmpfs on a randomly named folder, fills it through one filler file and
 * frees it by deleting that file. The constructor is private and mount() calls it only after the
 * mount succeeded, so the destructor can count on having something to unmount. Elsewhere than on
 * Linux mount() just gives its reason and a null pointer.
 */
#include "support/small_file_system.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#ifdef __linux__
#include <sys/mount.h>
#include <unistd.h>
#endif

namespace corvane::testing {

namespace fs = std::filesystem;

namespace {

const char* const FILLER = "filler";

}  // namespace

std::unique_ptr<SmallFileSystem> SmallFileSystem::mount(std::size_t bytes, std::string& why_not) {
#ifdef __linux__
    if (geteuid() != 0) {
        why_not = "mounting a tmpfs needs root";
        return nullptr;
    }
    std::random_device random;
    const fs::path folder =
        fs::temp_directory_path() / ("corvane-small-fs-" + std::to_string(random()));
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
        why_not = "no mount point: " + error.message();
        return nullptr;
    }
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        // errno is read before the folder is removed, as that call may overwrite it.
        why_not = std::string("mount failed: ") + std::strerror(errno);
        fs::remove(folder, error);
        return nullptr;
    }
    return std::unique_ptr<SmallFileSystem>(new SmallFileSystem(folder));
#else
    (void)bytes;
    why_not = "only on Linux";
    return nullptr;
#endif
}

// The lazy unmount detaches the folder even while a file in it is open. It has to come before the
// remove, which cannot delete an active mount point.
SmallFileSystem::~SmallFileSystem() {
#ifdef __linux__
    ::umount2(path_.c_str(), MNT_DETACH);
    std::error_code ignored;
    fs::remove(path_, ignored);
#endif
}

void SmallFileSystem::fill() {
    // Append mode lets a second fill continue the existing filler and use up room that was freed
    // since.
    std::ofstream out(path_ / FILLER, std::ios::binary | std::ios::app);
    const std::vector<char> block(4096, 'x');
    // Block by block until the file system refuses; then byte by byte, so
    // not even a small write finds room.
    while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
    }
    // The refused write left the stream in a failed state, in which put would write nothing.
    out.clear();
    while (out.put('x') && out.flush()) {
    }
}

void SmallFileSystem::make_room() {
    std::error_code ignored;
    fs::remove(path_ / FILLER, ignored);
}

}  // namespace corvane::testing
