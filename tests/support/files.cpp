/*
 * Provides the file helpers that tests share: a temporary folder that cleans up after itself, and
 * whole-file reads and writes in binary mode, so line endings stay as given. Names pass through
 * the UTF-8 conversions, which keeps non-ASCII names intact whatever the system's own encoding.
 */
#include "support/files.h"

#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include "platform/utf8_path.h"

namespace corvane::testing {

TemporaryFolder::TemporaryFolder() {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = std::filesystem::temp_directory_path() /
                         ("corvane-test-" + std::to_string(random()) + std::to_string(random()));
        // create_directories returns false when the folder already exists, so a name in use leads
        // to another try and the folder is known to be new.
        if (std::filesystem::create_directories(candidate)) {
            path_ = std::move(candidate);
            return;
        }
    }
    throw std::runtime_error("no fresh temporary folder could be made");
}

TemporaryFolder::~TemporaryFolder() {
    std::error_code ignored;
    // Errors are dropped because a destructor must not throw.
    std::filesystem::remove_all(path_, ignored);
}

std::string TemporaryFolder::str() const {
    return platform::path_to_utf8(path_);
}

std::string TemporaryFolder::operator/(const std::string& name) const {
    return platform::path_to_utf8(at(name));
}

std::filesystem::path TemporaryFolder::at(const std::string& name) const {
    return (path_ / platform::path_from_utf8(name)).make_preferred();
}

void write_file(const std::filesystem::path& path, std::string_view content) {
    // A bare file name has an empty parent path, which is not a folder to create.
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path());
    }
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closing first flushes the buffer, so a write that fails late, as on a full disk, still shows
    // in the check below.
    file.close();
    if (!file) {
        throw std::runtime_error("could not write " + path.string());
    }
}

void append_file(const std::filesystem::path& path, std::string_view content) {
    std::ofstream file(path, std::ios::binary | std::ios::app);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
    file.close();
    if (!file) {
        throw std::runtime_error("could not append to " + path.string());
    }
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    // A stream that failed to open equals the end iterator at once, which gives an empty string.
    return std::string(std::istreambuf_iterator<char>(file), {});
}

std::string native_separators(std::string path) {
#ifdef _WIN32
    for (char& c : path) {
        if (c == '/') c = '\\';
    }
#endif
    return path;
}

}  // namespace corvane::testing
