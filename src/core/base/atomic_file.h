#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

class QSaveFile;

namespace corvane {

// A file that could not be written. `reason` is the system's own words
// ("No space left on device"); the message names the file too.
class FileWriteError : public std::runtime_error {
public:
    FileWriteError(std::string path, std::string reason);
    // The same with a message of the caller's own.
    FileWriteError(std::string path, std::string reason, const std::string& message);
    const std::string& path() const { return path_; }
    const std::string& reason() const { return reason_; }

private:
    std::string path_;
    std::string reason_;
};

// Replaces a file whole or not at all. The content goes to a temporary file
// beside the target, and only when every write, the final flush and the
// file's error state say it all arrived is the temporary renamed over the
// target. Any failure removes the temporary and leaves the old file as it
// was: a full disk never leaves an empty or cut-off file behind.
class AtomicFile {
public:
    enum class Access {
        Default,
        OwnerOnly,  // only the current user may read it (Linux: 0600 before the first byte)
    };

    // Throws FileWriteError when the temporary file cannot be made.
    explicit AtomicFile(const std::string& path, Access access = Access::Default);
    // Drops what was written unless it was committed.
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Throws FileWriteError; the file is then cancelled.
    void write(std::string_view data);
    // Flushes, checks and renames into place. Throws FileWriteError (the old
    // file untouched); afterwards nothing more may be written.
    void commit();
    void cancel() noexcept;

    const std::string& path() const { return path_; }

private:
    [[noreturn]] void fail(const std::string& reason);

    std::string path_;
    std::unique_ptr<QSaveFile> file_;
    std::size_t written_ = 0;
};

// The whole file in one step, as AtomicFile writes it.
void write_file_atomically(const std::string& path, std::string_view data,
                           AtomicFile::Access access = AtomicFile::Access::Default);

// Tests: every atomic write fails as on a full disk once this many bytes
// were written in it; nothing restores normal writing.
void set_atomic_write_failure_after_bytes_for_tests(std::optional<std::size_t> bytes);

}  // namespace corvane
