#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

namespace corvane::testing {

// A tiny file system of its own (a tmpfs on Linux), so a test can fill it
// and watch what the program does when the disk is full. Mounting needs
// root; where it cannot be had, `mount` gives nothing and says why.
class SmallFileSystem {
public:
    // Mounted on a fresh folder; unmounted and removed when the object goes.
    static std::unique_ptr<SmallFileSystem> mount(std::size_t bytes, std::string& why_not);
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Writes a filler file until the file system has no room left.
    void fill();
    // Removes the filler again.
    void make_room();

private:
    explicit SmallFileSystem(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

}  // namespace corvane::testing

// Gives `name` a mounted SmallFileSystem of `bytes`, or skips the test with
// the reason.
#define CORVANE_SMALL_FILE_SYSTEM_OR_SKIP(name, bytes)                               \
    std::string name##_why_not;                                                      \
    auto name = ::corvane::testing::SmallFileSystem::mount((bytes), name##_why_not); \
    if (!name) GTEST_SKIP() << "needs a small file system of its own: " << name##_why_not
