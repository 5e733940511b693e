#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Where the program keeps its data: one folder per user, and the names of the
// files in it. Every other part asks here instead of spelling a name.
namespace corvane::config {

// The activity log and the one it is rotated to, as they are named in the
// data folder and in the support bundle.
inline constexpr std::string_view LOG_FILE_NAME = "activity.log";
inline constexpr std::string_view PREVIOUS_LOG_FILE_NAME = "activity-previous.log";

// Paths of the application data folder, computed on first use: the folder
// "Corvane" in APPDATA when that is a full path, else in the platform's user
// data folder (on Linux $XDG_DATA_HOME or ~/.local/share; an existing
// ~/Corvane of earlier builds is used while the new folder does not exist).
std::string app_dir();
std::string config_path();        // settings.json
std::string database_path();      // sync.sqlite3
std::string token_path();         // token.json of the older single-account layout
std::string tokens_dir();         // tokens
std::string log_path();           // LOG_FILE_NAME
std::string previous_log_path();  // PREVIOUS_LOG_FILE_NAME

// The account's token file in tokens_dir(): "<account id>.json". No file-system access.
std::string token_path_for(std::string_view account_id);

// Creates app_dir() (and missing parents) private to the current user.
// Throws std::runtime_error with a readable message.
void create_app_dir();

// Takes other users' access away from app_dir(), its tokens folder and the
// files the program keeps there (Linux; nothing to do on Windows). Best
// effort; load_settings calls it first, once per start.
void restrict_app_data() noexcept;

// Deletes app_dir() with everything in it; refuses a folder that is not a
// full path. Throws std::runtime_error on the first error.
void clear_app_data();

// `path` followed by ".unreadable-YYYYmmdd-HHMMSS" (local time), with "-2",
// "-3"... when that name is taken: where a damaged data file is kept.
std::string free_aside_path(const std::string& path);

// Changes whenever the data folder is deleted or its paths are computed
// again, so that what a reader remembers about a file there can be dropped.
std::uint64_t app_data_generation();

// Test seam: recomputes the paths from the current environment (and so
// forgets an unusable settings file seen by an earlier load).
void reset_app_paths_for_tests();

}  // namespace corvane::config
