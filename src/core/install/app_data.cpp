/*
 * Works out where the user's data folder lies and hands out the paths in it, then creates,
 * tightens or deletes that folder. The path getters read one cached AppPaths, which the first call
 * fills under a mutex, so a later change of the environment has no effect until the cache is
 * reset. A separate atomic counter rises when the folder is deleted or the cache is reset, which
 * lets readers notice that what they remember is stale. Getting a path creates nothing;
 * create_app_dir has to run before files can be written there.
 */
#include "core/install/app_data.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/base/iso_time.h"
#include "platform/environment.h"
#include "platform/private_files.h"
#include "platform/utf8_path.h"

namespace corvane::config {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view APP_FOLDER_NAME = "Corvane";

struct AppPaths {
    std::string app_dir;
    std::string config_path;
    std::string database_path;
    std::string token_path;
    std::string tokens_dir;
    std::string log_path;
    std::string previous_log_path;
};

// Guards cached_paths alone; generation is atomic and is read without this lock.
std::mutex paths_mutex;
std::optional<AppPaths> cached_paths;
std::atomic<std::uint64_t> generation{0};

std::string utf8_of(const fs::path& path) {
    return platform::path_to_utf8(path);
}

// Picks the folder in a fixed order: an absolute APPDATA, then the folder of earlier builds, then
// the platform's user data folder.
fs::path folder_path() {
    const std::optional<std::string> appdata = platform::get_environment_variable("APPDATA");
    // A relative APPDATA would put the data wherever the program happens to run.
    if (appdata && !appdata->empty() && platform::path_from_utf8(*appdata).is_absolute()) {
        return platform::path_from_utf8(*appdata) / platform::path_from_utf8(APP_FOLDER_NAME);
    }
    const fs::path dir = platform::path_from_utf8(platform::user_data_folder()) /
                         platform::path_from_utf8(APP_FOLDER_NAME);
    // Earlier builds kept the data right in the home folder; it stays in
    // use there until the new place holds data of its own.
    const fs::path earlier = platform::path_from_utf8(platform::home_folder()) /
                             platform::path_from_utf8(APP_FOLDER_NAME);
    // The error_code overloads keep a folder that cannot be examined from throwing. Both tests
    // then give false, so an unreadable home folder leads to the new place.
    std::error_code error;
    if (earlier != dir && !fs::exists(dir, error) && fs::is_directory(earlier, error)) {
        return earlier;
    }
    return dir;
}

AppPaths compute_paths() {
    const fs::path dir = folder_path();
    const auto in_dir = [&](std::string_view name) {
        return utf8_of(dir / platform::path_from_utf8(name));
    };
    AppPaths p;
    p.app_dir = utf8_of(dir);
    p.config_path = in_dir("settings.json");
    p.database_path = in_dir("sync.sqlite3");
    p.token_path = in_dir("token.json");
    p.tokens_dir = in_dir("tokens");
    p.log_path = in_dir(LOG_FILE_NAME);
    p.previous_log_path = in_dir(PREVIOUS_LOG_FILE_NAME);
    return p;
}

// Returns a copy made under the lock, so a reset on another thread cannot pull the strings away
// from a caller.
AppPaths app_paths() {
    std::lock_guard lock(paths_mutex);
    // If compute_paths throws, the cache stays empty and the next call tries again.
    if (!cached_paths) cached_paths = compute_paths();
    return *cached_paths;
}

// A path that cannot be examined counts as absent here, because the error is dropped.
bool exists_quietly(const std::string& path) {
    std::error_code error;
    return fs::exists(platform::path_from_utf8(path), error);
}

}  // namespace

std::string app_dir() {
    return app_paths().app_dir;
}
std::string config_path() {
    return app_paths().config_path;
}
std::string database_path() {
    return app_paths().database_path;
}
std::string token_path() {
    return app_paths().token_path;
}
std::string tokens_dir() {
    return app_paths().tokens_dir;
}
std::string log_path() {
    return app_paths().log_path;
}
std::string previous_log_path() {
    return app_paths().previous_log_path;
}

// The id goes into the file name unchanged, so two ids that differ give different names.
std::string token_path_for(std::string_view account_id) {
    const fs::path file = platform::path_from_utf8(std::string(account_id) + ".json");
    return utf8_of(platform::path_from_utf8(tokens_dir()) / file);
}

void create_app_dir() {
    const std::string dir = app_dir();
    try {
        platform::create_private_folder(dir);
    } catch (const std::exception& error) {
        // The platform's own reason is kept at the end of the readable sentence.
        throw std::runtime_error(std::string("Corvane could not create its data folder. ") +
                                 error.what());
    }
}

void restrict_app_data() noexcept {
    try {
        const AppPaths p = app_paths();
        std::vector<std::string> paths = {p.app_dir,    p.tokens_dir, p.config_path,
                                          p.token_path, p.log_path,   p.previous_log_path};
        // SQLite keeps recent data in side files next to the database, so they need the same
        // protection. The empty suffix stands for the database file itself, followed by
        // "sync.sqlite3-wal" and the others.
        for (const char* side : {"", "-wal", "-shm", "-journal"}) {
            paths.push_back(p.database_path + side);
        }
        std::error_code error;
        // A data folder that is a link is tightened behind it only when the target is ours.
        if (fs::is_symlink(platform::path_from_utf8(p.app_dir), error)) {
            try {
                platform::create_private_folder(p.app_dir);
            } catch (...) {
                return;  // refused again, with its reason, where the folder is used
            }
        }
        // A missing tokens folder sets error at once and the loop body never runs. The
        // non-throwing increment ends the listing at the first failure, and the paths gathered so
        // far are still handled.
        for (fs::directory_iterator it(platform::path_from_utf8(p.tokens_dir), error), end;
             !error && it != end; it.increment(error)) {
            paths.push_back(utf8_of(it->path()));
        }
        // Best effort: a file that cannot be changed must not stop the start.
        for (const auto& path : paths) platform::restrict_to_owner(path);
    } catch (...) {
    }
}

void clear_app_data() {
    const std::string dir = app_dir();
    const fs::path folder = platform::path_from_utf8(dir);
    if (!folder.is_absolute()) {
        throw std::runtime_error("Corvane did not delete its data folder \"" + dir +
                                 "\" because it is not a full path.");
    }
    std::error_code error;
    // A missing folder is not an error, so clearing twice succeeds. A folder that cannot be
    // examined does set error and is reported below.
    const bool present = fs::exists(folder, error);
    if (!error && present) fs::remove_all(folder, error);
    if (error) {
        throw std::runtime_error("Corvane could not delete its data folder \"" + dir +
                                 "\": " + error.message() + ".");
    }
    // Reached only when the folder is gone or was never there; readers that compare the number
    // then drop what they cached.
    ++generation;
}

std::string free_aside_path(const std::string& path) {
    const std::string base = path + ".unreadable-" + format_local_now("%Y%m%d-%H%M%S");
    std::string target = base;
    // Counting starts at 2 because the plain name is the first candidate. The name is only looked
    // up, not reserved, so the caller should use it promptly.
    for (int n = 2; exists_quietly(target); ++n) target = base + "-" + std::to_string(n);
    return target;
}

std::uint64_t app_data_generation() {
    return generation.load();
}

void reset_app_paths_for_tests() {
    // The cache is emptied under the lock, and the next getter computes the paths afresh.
    std::lock_guard lock(paths_mutex);
    cached_paths.reset();
    ++generation;
}

}  // namespace corvane::config
