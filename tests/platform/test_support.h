/*
 * Offers header-only helpers for tests that touch the environment or the disk. The two classes
 * undo their effect when they go out of scope, also when a test leaves early, and the two
 * functions move whole files as raw bytes.
 */
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>

namespace corvane::platform::testing {

// Sets or removes an environment variable for one test and restores it after.
class ScopedVariable {
public:
    ScopedVariable(std::string name, const std::optional<std::string>& value)
        : name_(std::move(name)) {
        // The value is copied because the pointer from getenv may no longer hold it once setenv
        // has run.
        if (const char* old = getenv(name_.c_str())) old_ = old;
        if (value) {
            setenv(name_.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }
    ~ScopedVariable() {
        if (old_) {
            setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    std::string name_;
    // Empty means the variable was not set, which differs from set to an empty string: the first
    // is unset again, the second is written back.
    std::optional<std::string> old_;
};

// A fresh folder under the system's temporary folder, removed afterwards.
class TemporaryFolder {
public:
    TemporaryFolder() {
        std::random_device random;
        path_ = std::filesystem::temp_directory_path() /
                ("corvane-platform-test-" + std::to_string(random()) + std::to_string(random()));
        std::filesystem::create_directories(path_);
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        // The overload with an error code reports a failed removal without throwing, which a
        // destructor must not do.
        std::filesystem::remove_all(path_, ignored);
    }
    // A copy would remove the same folder a second time, possibly while the other object still
    // uses it.
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    // A file that cannot be opened leaves the stream empty, so the result is an empty string.
    content << in.rdbuf();
    return content.str();
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
    // The stream is a temporary, so the file is flushed and closed by the end of this statement.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace corvane::platform::testing
