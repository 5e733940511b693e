#include <pwd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/environment.h"
#include "platform/os_error.h"
#include "platform/private_files.h"

namespace corvane::platform {
namespace {

std::optional<passwd> own_passwd_entry(std::vector<char>& buffer) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    buffer.resize(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    while (true) {
        const int error = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &result);
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || result == nullptr) return std::nullopt;
        return entry;
    }
}

}  // namespace

std::optional<std::string> get_environment_variable(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

void set_environment_variable(const std::string& name, const std::optional<std::string>& value) {
    const int result = value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
    if (result != 0) {
        detail::throw_errno("Could not set the environment variable \"" + name + "\"", errno);
    }
}

std::string home_folder() {
    if (auto home = get_environment_variable("HOME"); home && !home->empty()) return *home;
    std::vector<char> buffer;
    if (auto entry = own_passwd_entry(buffer); entry && entry->pw_dir && *entry->pw_dir) {
        return entry->pw_dir;
    }
    throw SystemError("The home folder of the current user could not be found.");
}

std::string current_user_login_name() {
    std::vector<char> buffer;
    if (auto entry = own_passwd_entry(buffer); entry && entry->pw_name && *entry->pw_name) {
        return entry->pw_name;
    }
    // Containers often run users without a passwd entry.
    for (const char* variable : {"USER", "LOGNAME"}) {
        if (auto name = get_environment_variable(variable); name && !name->empty()) return *name;
    }
    throw SystemError("The login name of the current user could not be found.");
}

std::string user_data_folder() {
    if (auto data_home = get_environment_variable("XDG_DATA_HOME");
        data_home && !data_home->empty() && data_home->front() == '/') {
        return *data_home;
    }
    return home_folder() + "/.local/share";
}

namespace {

// Only the user can enter it, and nobody else can put another in its place.
bool is_private_folder(const std::string& folder, uid_t uid) {
    struct stat info {};
    if (lstat(folder.c_str(), &info) != 0) return false;
    if (!S_ISDIR(info.st_mode) || info.st_uid != uid || (info.st_mode & 077) != 0) return false;
    const std::string parent = folder.substr(0, folder.find_last_of('/'));
    if (parent.empty()) return false;
    struct stat parent_info {};
    return stat(parent.c_str(), &parent_info) == 0 && parent_info.st_uid == uid &&
           (parent_info.st_mode & 022) == 0;
}

// `folder`, made private, or nothing when it is too long for socket addresses
// or cannot be made private (a read-only home, a planted link).
std::optional<std::string> usable_runtime_folder(const std::string& folder, uid_t uid) {
    if (folder.size() + 1 + RUNTIME_NAME_ROOM + 1 > sizeof(sockaddr_un::sun_path)) {
        return std::nullopt;
    }
    try {
        create_private_folder(folder);
    } catch (const SystemError&) {
        return std::nullopt;
    }
    if (!is_private_folder(folder, uid)) return std::nullopt;
    return folder;
}

std::optional<std::string> full_home_folder() {
    try {
        std::string home = home_folder();
        while (home.size() > 1 && home.back() == '/') home.pop_back();
        if (home.front() == '/') return home;
    } catch (const SystemError&) {
    }
    return std::nullopt;
}

// The user's cache folder: $XDG_CACHE_HOME when a full path, else ~/.cache.
std::optional<std::string> cache_folder() {
    std::string cache;
    if (auto cache_home = get_environment_variable("XDG_CACHE_HOME");
        cache_home && !cache_home->empty() && cache_home->front() == '/') {
        cache = *cache_home;
    } else if (auto home = full_home_folder()) {
        cache = *home + "/.cache";
    } else {
        return std::nullopt;
    }
    while (cache.size() > 1 && cache.back() == '/') cache.pop_back();
    return cache;
}

// ".corvane-" and eight hex digits of the host name's hash: short, and one
// per machine where a home folder is shared between machines.
std::string short_runtime_name() {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    std::uint32_t hash = 2166136261u;  // FNV-1a
    for (const char* c = host; *c != '\0'; ++c) {
        hash = (hash ^ static_cast<unsigned char>(*c)) * 16777619u;
    }
    char name[32];
    std::snprintf(name, sizeof name, ".corvane-%08x", static_cast<unsigned>(hash));
    return name;
}

}  // namespace

std::string runtime_folder() {
    const uid_t uid = geteuid();
    if (auto folder = get_environment_variable("XDG_RUNTIME_DIR");
        folder && !folder->empty() && folder->front() == '/') {
        // A stale value (a folder gone or not ours) falls back to our own, and
        // so does one that others may write to: they could take our lock and
        // socket names there first.
        struct stat info {};
        if (stat(folder->c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == uid &&
            (info.st_mode & 022) == 0) {
            return *folder;
        }
    }
    // In the user's own folders, unlike /tmp, nobody else can create the folder first.
    const auto cache = cache_folder();
    if (cache) {
        if (auto folder = usable_runtime_folder(*cache + "/corvane/run", uid)) return *folder;
    }
    // A long cache path: a short name directly in the home folder, or in the cache folder.
    std::vector<std::string> candidates;
    if (auto home = full_home_folder()) candidates.push_back(*home + "/" + short_runtime_name());
    if (cache) candidates.push_back(*cache + "/" + short_runtime_name());
    for (const auto& candidate : candidates) {
        if (auto folder = usable_runtime_folder(candidate, uid)) return *folder;
    }
    throw SystemError(
        "Corvane found no private folder for its lock and socket: XDG_RUNTIME_DIR is not set to "
        "a folder of this user, and the home and cache folders are too long for a socket "
        "address or cannot be written. Set XDG_RUNTIME_DIR to a short folder only this user "
        "can open.");
}

}  // namespace corvane::platform
