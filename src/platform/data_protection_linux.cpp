/*
 * Encrypts and decrypts byte strings with AES-256-GCM under a 32-byte key kept in a file of the
 * current user. Both directions build a KeyHolder, which reads the key from disk for that one
 * call, creates the folder and file on first use, and wipes its copy when the call ends. Protected
 * data is the header, a 12-byte nonce, the cipher text and a 16-byte tag, in that order, and
 * decryption cuts it up by the same sizes. Failures surface as SystemError.
 */
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>

#include "platform/data_protection.h"
#include "platform/environment.h"
#include "platform/os_error.h"
#include "platform/protection_format.h"

namespace corvane::platform {
namespace {

constexpr std::size_t KEY_SIZE = 32;
constexpr std::size_t NONCE_SIZE = 12;
constexpr std::size_t TAG_SIZE = 16;
constexpr std::string_view KEY_ERROR = "Could not prepare the data protection key";

using Key = std::array<unsigned char, KEY_SIZE>;

// The key lives in its own owner-only folder under the user's data home,
// away from the application data and the token files it protects.
std::string key_folder() {
    // An unset, empty or relative value falls back to the home folder, so a relative setting
    // cannot tie the key's place to the working directory.
    auto data_home = get_environment_variable("XDG_DATA_HOME");
    if (!data_home || data_home->empty() || data_home->front() != '/') {
        data_home = home_folder() + "/.local/share";
    }
    return *data_home + "/corvane-keys";
}

void make_private_folder(const std::string& folder) {
    const std::string action = std::string(KEY_ERROR) + " folder " + folder;
    // Creates the parents one by one: for "/home/u/.local" it tries "/home", then "/home/u", then
    // the whole path, when find returns npos and substr takes everything. The search starts at 1
    // because the leading slash would give an empty first part.
    for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        const std::string part = folder.substr(0, slash);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) detail::throw_errno(action, errno);
        if (slash == std::string::npos) break;
    }
    struct stat info {};
    // mkdir also reports EEXIST for a file or a link, so the final path is checked here. lstat
    // does not follow a link in the last position, so a link fails the folder test even when it
    // points to a folder.
    if (lstat(folder.c_str(), &info) != 0) detail::throw_errno(action, errno);
    if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid()) {
        throw SystemError("The data protection key folder " + folder +
                          " is not a folder of the current user.");
    }
    // The mask 077 picks the group and other bits: mode 0755 leaves 055 and is narrowed to 0700,
    // while 0700 leaves 0 and is not touched.
    if ((info.st_mode & 077) != 0 && chmod(folder.c_str(), 0700) != 0) {
        detail::throw_errno(action, errno);
    }
}

// One read may return fewer bytes than asked for, so the loop goes on from what it has. An
// interrupted call is repeated; a file that ends before `size` bytes counts as failure.
bool read_all(int fd, unsigned char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = read(fd, data + done, size - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

bool write_all(int fd, const unsigned char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t put = write(fd, data + done, size - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        done += static_cast<std::size_t>(put);
    }
    return true;
}

// Creates the key file whole or not at all: the key is written to a private
// temporary file that is then linked into place. link() fails when another
// process got there first, and that process's key is used instead.
void create_key_file(const std::string& folder, const std::string& path) {
    const std::string action = std::string(KEY_ERROR) + " file " + path;
    unsigned char random_name[8];
    Key key{};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1 ||
        RAND_bytes(random_name, sizeof random_name) != 1) {
        throw SystemError(
            "Could not prepare the data protection key: no random data is available.");
    }
    std::string temporary = folder + "/.protection.key.";
    // Each byte becomes two hex digits, high half first: 0xA7 adds "a7". The eight bytes give 16
    // digits, so processes starting together get different temporary names.
    for (unsigned char byte : random_name) {
        temporary += "0123456789abcdef"[byte >> 4];
        temporary += "0123456789abcdef"[byte & 15];
    }
    // O_EXCL refuses a name that already exists, so the key is only written to a file this call
    // has just made.
    const int fd =
        open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) detail::throw_errno(action, errno);
    // Holds the first failure while the clean-up below runs, since close and unlink may change
    // errno. The throw waits until the temporary file is gone and the key is wiped.
    int error = 0;
    // A write that returns 0 need not set errno, so EIO stands in when errno is 0; otherwise the
    // failure would look like success.
    if (!write_all(fd, key.data(), key.size())) error = errno ? errno : EIO;
    // The bytes must reach the disk before link gives them their final name, or a crash could
    // leave a key file without its key.
    if (error == 0 && fsync(fd) != 0) error = errno;
    if (close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && link(temporary.c_str(), path.c_str()) != 0 && errno != EEXIST) error = errno;
    // Runs after success and failure alike. Once linked, the file stays reachable under its final
    // name.
    unlink(temporary.c_str());
    OPENSSL_cleanse(key.data(), key.size());
    if (error != 0) detail::throw_errno(action, error);
    const int folder_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd >= 0) {
        // The new name is an entry in the folder, so the folder is synced as well as the file.
        fsync(folder_fd);
        close(folder_fd);
    }
}

Key load_key() {
    const std::string folder = key_folder();
    make_private_folder(folder);
    const std::string path = folder + "/protection.key";
    const std::string action = std::string(KEY_ERROR) + " file " + path;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // Only a missing file leads to a new key; other errors, such as denied access, are thrown
    // below. The file is opened again after creation, so a process that lost the race reads the
    // winner's key and not its own.
    if (fd < 0 && errno == ENOENT) {
        create_key_file(folder, path);
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    }
    if (fd < 0) detail::throw_errno(action, errno);
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        // Saved first because close may overwrite errno.
        const int error = errno;
        close(fd);
        detail::throw_errno(action, error);
    }
    // The tests use the open descriptor, so they hold for the very file that is read, even if the
    // path is renamed meanwhile.
    if (!S_ISREG(info.st_mode) || info.st_uid != geteuid()) {
        close(fd);
        throw SystemError("The data protection key file " + path +
                          " is not a file of the current user.");
    }
    if ((info.st_mode & 077) != 0) fchmod(fd, 0600);
    Key key{};
    // A key of the wrong size is never replaced: a new key would make every
    // protected file unreadable for good.
    const bool whole =
        info.st_size == static_cast<off_t>(KEY_SIZE) && read_all(fd, key.data(), key.size());
    close(fd);
    if (!whole) {
        throw SystemError("The data protection key file " + path +
                          " is damaged: it does not hold a 32-byte key.");
    }
    return key;
}

// Frees the context on every way out, including the throws between its creation and the end of the
// call.
struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

CipherContext new_context() {
    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context) throw SystemError("The data could not be protected: out of memory.");
    return context;
}

const unsigned char* bytes(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

class KeyHolder {
public:
    KeyHolder() : key_(load_key()) {}
    ~KeyHolder() { OPENSSL_cleanse(key_.data(), key_.size()); }
    const unsigned char* data() const { return key_.data(); }

private:
    Key key_;
};

}  // namespace

std::string protect_data(std::string_view plain) {
    // The EVP calls take lengths as int, so the casts below depend on this limit.
    if (plain.size() > static_cast<std::size_t>(INT32_MAX) - 64) {
        throw SystemError("The data could not be protected: it is too large.");
    }
    const KeyHolder key;
    std::string header(detail::PROTECTION_MAGIC);
    header += detail::SCHEME_KEY_FILE_AES_GCM;
    std::string out = header;
    // Full size at once: 100 plain bytes need the header plus 12 + 100 + 16 = 128 bytes. The
    // pointers taken below would dangle if the string grew later.
    out.resize(header.size() + NONCE_SIZE + plain.size() + TAG_SIZE);
    auto* nonce = reinterpret_cast<unsigned char*>(out.data() + header.size());
    auto* cipher_text = nonce + NONCE_SIZE;
    // Every call needs a new nonce: GCM loses its protection when one is used twice with the same
    // key.
    if (RAND_bytes(nonce, NONCE_SIZE) != 1) {
        throw SystemError("The data could not be protected: no random data is available.");
    }
    auto context = new_context();
    // The order matters: cipher, nonce length, then key and nonce, then the header with a null
    // output, which authenticates it without encrypting it, then the text. The tag exists only
    // after the final step. GCM adds no padding, so the tag starts right after plain.size() bytes.
    int length = 0;
    int final_length = 0;
    // The header is authenticated too, so the scheme byte cannot be swapped.
    const bool ok =
        EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, NONCE_SIZE, nullptr) == 1 &&
        EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
        EVP_EncryptUpdate(context.get(), nullptr, &length, bytes(header),
                          static_cast<int>(header.size())) == 1 &&
        EVP_EncryptUpdate(context.get(), cipher_text, &length, bytes(plain),
                          static_cast<int>(plain.size())) == 1 &&
        EVP_EncryptFinal_ex(context.get(), cipher_text + length, &final_length) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, TAG_SIZE,
                            cipher_text + plain.size()) == 1;
    if (!ok) throw SystemError("The data could not be protected: the encryption failed.");
    return out;
}

std::string unprotect_data(std::string_view protected_data) {
    const std::string_view payload =
        detail::protected_payload(protected_data, detail::SCHEME_KEY_FILE_AES_GCM);
    // An empty text still gives 12 + 16 = 28 bytes. With fewer, the subtraction for cipher_size
    // would wrap around to a huge number.
    if (payload.size() < NONCE_SIZE + TAG_SIZE) {
        throw SystemError("The protected data could not be decrypted: it is incomplete.");
    }
    // Must be the same bytes that protect_data authenticated, or the tag will not match.
    const std::string_view header = protected_data.substr(0, detail::PROTECTION_HEADER_SIZE);
    const auto* nonce = bytes(payload);
    const std::size_t cipher_size = payload.size() - NONCE_SIZE - TAG_SIZE;
    const auto* cipher_text = nonce + NONCE_SIZE;
    // Copied because the control call takes a pointer to writable memory.
    std::string tag(payload.substr(NONCE_SIZE + cipher_size));
    const KeyHolder key;
    std::string plain(cipher_size, '\0');
    auto* plain_bytes = reinterpret_cast<unsigned char*>(plain.data());
    auto context = new_context();
    // Mirrors the order of protect_data, except that the tag is handed in before the final step,
    // which compares it. Until that step returns 1, the bytes in `plain` are unverified and must
    // not be used.
    int length = 0;
    int final_length = 0;
    const bool ok =
        EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, NONCE_SIZE, nullptr) == 1 &&
        EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
        EVP_DecryptUpdate(context.get(), nullptr, &length, bytes(header),
                          static_cast<int>(header.size())) == 1 &&
        EVP_DecryptUpdate(context.get(), plain_bytes, &length, cipher_text,
                          static_cast<int>(cipher_size)) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, TAG_SIZE, tag.data()) == 1 &&
        EVP_DecryptFinal_ex(context.get(), plain_bytes + length, &final_length) == 1;
    if (!ok) {
        // Decryption writes its output before the tag is checked, so a failed call wipes what it
        // produced.
        OPENSSL_cleanse(plain.data(), plain.size());
        throw SystemError(
            "The protected data could not be decrypted: it was changed, or it was protected "
            "with another key or by another user.");
    }
    return plain;
}

}  // namespace corvane::platform
