#include "core/base/atomic_file.h"

#include <QSaveFile>
#include <QString>
#include <algorithm>
#include <mutex>

namespace corvane {

namespace {

std::mutex seam_mutex;
std::optional<std::size_t> failure_after_bytes;

std::optional<std::size_t> failure_seam() {
    std::lock_guard lock(seam_mutex);
    return failure_after_bytes;
}

std::string sentence_of(std::string text) {
    while (!text.empty() && (text.back() == '.' || text.back() == ' ' || text.back() == '\n')) {
        text.pop_back();
    }
    return text.empty() ? std::string("unknown error") : text;
}

}  // namespace

FileWriteError::FileWriteError(std::string path, std::string reason)
    : std::runtime_error("Could not write \"" + path + "\": " + sentence_of(reason) + "."),
      path_(std::move(path)),
      reason_(sentence_of(std::move(reason))) {}

FileWriteError::FileWriteError(std::string path, std::string reason, const std::string& message)
    : std::runtime_error(message),
      path_(std::move(path)),
      reason_(sentence_of(std::move(reason))) {}

AtomicFile::AtomicFile(const std::string& path, Access access)
    : path_(path),
      file_(std::make_unique<QSaveFile>(
          QString::fromUtf8(path.data(), static_cast<qsizetype>(path.size())))) {
    if (!file_->open(QIODevice::WriteOnly)) {
        throw FileWriteError(path_, file_->errorString().toStdString());
    }
#ifndef _WIN32
    // Before any byte arrives; a new file would otherwise follow the umask.
    // (On Windows the profile folders' own ACLs keep other users out.)
    if (access == Access::OwnerOnly &&
        !file_->setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        fail(file_->errorString().toStdString());
    }
#else
    (void)access;
#endif
}

AtomicFile::~AtomicFile() {
    cancel();
}

void AtomicFile::cancel() noexcept {
    if (file_ && file_->isOpen()) file_->cancelWriting();
    // Without a commit the temporary file goes with the object.
    file_.reset();
}

void AtomicFile::fail(const std::string& reason) {
    cancel();
    throw FileWriteError(path_, reason);
}

void AtomicFile::write(std::string_view data) {
    if (!file_) throw FileWriteError(path_, "the file was already closed");
    std::string_view allowed = data;
    bool seam_hit = false;
    if (const auto limit = failure_seam()) {
        const std::size_t room = *limit > written_ ? *limit - written_ : 0;
        if (data.size() > room) {
            allowed = data.substr(0, room);
            seam_hit = true;
        }
    }
    if (!allowed.empty()) {
        const qint64 put = file_->write(allowed.data(), static_cast<qint64>(allowed.size()));
        // Buffered writes report their failure only later; the error state
        // is checked here and again at the commit.
        if (put != static_cast<qint64>(allowed.size()) || file_->error() != QFileDevice::NoError) {
            fail(file_->errorString().toStdString());
        }
        written_ += allowed.size();
    }
    if (seam_hit) fail("No space left on device");
}

void AtomicFile::commit() {
    if (!file_) throw FileWriteError(path_, "the file was already closed");
    // QSaveFile::commit() alone renames a file whose buffered bytes never
    // reached the disk, so the flush and the error state decide first.
    if (!file_->flush() || file_->error() != QFileDevice::NoError) {
        fail(file_->errorString().toStdString());
    }
    if (!file_->commit()) {
        const std::string reason = file_->errorString().toStdString();
        file_.reset();
        throw FileWriteError(path_, reason);
    }
    file_.reset();
}

void write_file_atomically(const std::string& path, std::string_view data,
                           AtomicFile::Access access) {
    AtomicFile file(path, access);
    file.write(data);
    file.commit();
}

void set_atomic_write_failure_after_bytes_for_tests(std::optional<std::size_t> bytes) {
    std::lock_guard lock(seam_mutex);
    failure_after_bytes = bytes;
}

}  // namespace corvane
