#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::testing {

// A fresh, empty folder under the system's temporary folder, removed with
// everything in it when the object goes.
class TemporaryFolder {
public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The folder, and `name` (UTF-8, "/" or the system's separator) inside
    // it, as UTF-8 text with the system's separators.
    std::string str() const;
    std::string operator/(const std::string& name) const;
    std::filesystem::path at(const std::string& name) const;

private:
    std::filesystem::path path_;
};

// Writes `content` as the whole file, creating missing parent folders.
// Throws std::runtime_error when the file cannot be written.
void write_file(const std::filesystem::path& path, std::string_view content);
// Appends `content` to the file, creating it when missing (its folder must exist).
void append_file(const std::filesystem::path& path, std::string_view content);
// The file's bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// `path` written with "/" as the system writes it: unchanged on POSIX, every
// "/" a "\\" on Windows, where the program stores its folders that way.
std::string native_separators(std::string path);

}  // namespace corvane::testing
