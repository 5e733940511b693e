#include <openssl/evp.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "core/base/atomic_file.h"
#include "core/update/update.h"
#include "core/update/update_transfer.h"
#include "platform/private_files.h"
#include "platform/utf8_path.h"

namespace corvane::update {

namespace {

const char* MISMATCH = "The downloaded installer did not match the published SHA-256 value.";

struct DigestDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

class Sha256 {
public:
    Sha256() : context_(EVP_MD_CTX_new()) {
        if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
            throw std::runtime_error("The SHA-256 digest could not be started.");
        }
    }
    void add(const char* data, std::size_t size) {
        if (EVP_DigestUpdate(context_.get(), data, size) != 1) {
            throw std::runtime_error("The SHA-256 digest could not be computed.");
        }
    }
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(context_.get(), digest, &length) != 1) {
            throw std::runtime_error("The SHA-256 digest could not be computed.");
        }
        static const char* digits = "0123456789abcdef";
        std::string text;
        for (unsigned int i = 0; i < length; ++i) {
            text.push_back(digits[digest[i] >> 4]);
            text.push_back(digits[digest[i] & 15]);
        }
        return text;
    }

private:
    std::unique_ptr<EVP_MD_CTX, DigestDeleter> context_;
};

// Collects the body into whole chunks; each chunk is written and hashed in
// the same step, so the data passes once and only one chunk is ever held.
class ChunkWriter {
public:
    explicit ChunkWriter(AtomicFile& file) : file_(file) { buffer_.reserve(DOWNLOAD_CHUNK_BYTES); }

    void add(std::string_view piece) {
        while (!piece.empty()) {
            const std::size_t take = std::min(piece.size(), DOWNLOAD_CHUNK_BYTES - buffer_.size());
            buffer_.append(piece.substr(0, take));
            piece.remove_prefix(take);
            if (buffer_.size() == DOWNLOAD_CHUNK_BYTES) flush();
        }
    }

    // The digest of everything written; the file still waits for its commit.
    std::string finish() {
        flush();
        return digest_.hex();
    }

private:
    void flush() {
        if (buffer_.empty()) return;
        try {
            file_.write(buffer_);
        } catch (const FileWriteError& error) {
            throw std::runtime_error(
                "The update installer could not be written: " + error.reason() + ".");
        }
        digest_.add(buffer_.data(), buffer_.size());
        buffer_.clear();
    }

    AtomicFile& file_;
    Sha256 digest_;
    std::string buffer_;
};

QString from_utf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

std::string file_sha256(const std::string& path) {
    QFile file(from_utf8(path));
    if (!file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error("The update installer could not be read: " +
                                 file.errorString().toStdString());
    }
    Sha256 digest;
    std::string chunk(DOWNLOAD_CHUNK_BYTES, '\0');
    while (true) {
        const qint64 got = file.read(chunk.data(), static_cast<qint64>(chunk.size()));
        if (got < 0) {
            throw std::runtime_error("The update installer could not be read: " +
                                     file.errorString().toStdString());
        }
        if (got == 0) break;
        digest.add(chunk.data(), static_cast<std::size_t>(got));
    }
    return digest.hex();
}

std::string UpdateService::download_update(const UpdateInfo& update, std::stop_token stop,
                                           const DownloadProgress& progress) const {
    _validate_url(update.installer_url);
    const std::string expected = update.sha256;

    QTemporaryDir folder(QDir::tempPath() + "/" +
                         QString::fromUtf8(DOWNLOAD_FOLDER_PREFIX.data(),
                                           static_cast<qsizetype>(DOWNLOAD_FOLDER_PREFIX.size())) +
                         "XXXXXX");
    if (!folder.isValid()) {
        throw std::runtime_error("The update folder could not be created: " +
                                 folder.errorString().toStdString());
    }
    // Removed with everything in it on any failure below.
    folder.setAutoRemove(true);
    const QString path =
        QDir::toNativeSeparators(folder.filePath(from_utf8(installer_file_name(update.version))));

    const std::string installer = path.toStdString();
    // Only a complete installer with the published digest ever appears under
    // its name; a failed or cut-off download leaves nothing there.
    AtomicFile file = [&] {
        try {
            return AtomicFile(installer);
        } catch (const FileWriteError& error) {
            throw std::runtime_error(
                "The update installer could not be created: " + error.reason() + ".");
        }
    }();
    ChunkWriter writer(file);
    http::Client client(transfer_options(config_));
    http::Request request = update_request(update.installer_url);
    request.body_sink = [&writer](std::string_view piece) { writer.add(piece); };
    request.on_progress = progress;
    const http::Response response = client.perform(request, stop);
    require_success(response);
    if (writer.finish() != expected) throw UpdateError(MISMATCH);
    try {
        file.commit();
    } catch (const FileWriteError& error) {
        throw std::runtime_error("The update installer could not be written: " + error.reason() +
                                 ".");
    }
    try {
        _verify_signer(installer, update.signer_subject);
    } catch (...) {
        // A rejected installer is not left where someone might run it.
        QFile::remove(path);
        throw;
    }
    // The folder stays: the installer runs from it after the program has ended.
    folder.setAutoRemove(false);
    return installer;
}

void UpdateService::remove_earlier_downloads() noexcept {
    try {
        // A plain prefix compare, not a QDir name filter: this runs on a worker
        // thread, and a Qt pattern match there leaves a thread-local behind whose
        // destructor reads freed memory when a MinGW-built thread ends.
        const std::filesystem::path temp = platform::path_from_utf8(QDir::tempPath().toStdString());
        std::vector<std::filesystem::path> earlier;
        std::error_code error;
        for (std::filesystem::directory_iterator it(temp, error), end; !error && it != end;
             it.increment(error)) {
            const std::string name = platform::path_to_utf8(it->path().filename());
            if (!name.starts_with(DOWNLOAD_FOLDER_PREFIX)) continue;
            // Only this user's own folders, never through a link.
            std::error_code ignored;
            if (!it->is_directory(ignored) || it->is_symlink(ignored)) continue;
            const std::string path = platform::path_to_utf8(it->path());
            if (platform::owned_by_current_user(path)) earlier.push_back(it->path());
        }
        for (const auto& folder : earlier) {
            std::error_code ignored;  // a file in use stays until a later check
            std::filesystem::remove_all(folder, ignored);
        }
    } catch (...) {
        // Cleaning up is best effort.
    }
}

void UpdateService::discard_download(const std::string& installer_path) noexcept {
    try {
        const std::filesystem::path file = platform::path_from_utf8(installer_path);
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
        const std::filesystem::path folder = file.parent_path();
        if (platform::path_to_utf8(folder.filename())
                .starts_with(std::string(DOWNLOAD_FOLDER_PREFIX))) {
            std::filesystem::remove(folder, ignored);  // only when nothing else is in it
        }
    } catch (...) {
        // Best effort: the next check removes what is left.
    }
}

void UpdateService::launch_downloaded_installer(
    const std::string& installer_path, const UpdateInfo& update,
    const std::vector<std::int64_t>& process_ids) const {
    {
        // Held from this hash until the installer has started, so what
        // starts is what was hashed, whatever is put at the path meanwhile.
        platform::HeldInstaller installer(installer_path);
        Sha256 digest;
        std::string chunk(DOWNLOAD_CHUNK_BYTES, '\0');
        while (const std::size_t got = installer.read(chunk.data(), chunk.size())) {
            digest.add(chunk.data(), got);
        }
        // The file waited in the temporary folder during the final question.
        if (digest.hex() == update.sha256) {
            platform::start_installer_after(installer, process_ids);
            return;
        }
    }
    discard_download(installer_path);
    throw UpdateError(MISMATCH);
}

platform::LaunchCommand UpdateService::installer_launch_command(
    const std::string& installer_path, const std::vector<std::int64_t>& process_ids) {
    return platform::installer_launch_command(installer_path, process_ids);
}

void UpdateService::launch_installer(const std::string& installer_path,
                                     const std::vector<std::int64_t>& process_ids) {
    const platform::HeldInstaller installer(installer_path);
    platform::start_installer_after(installer, process_ids);
}

}  // namespace corvane::update
