#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::config {

// A setting the user gave that cannot be used; the message is shown as is.
class ValueError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// One folder mapping.
struct SourceEntry {
    std::string path;        // the local folder, in the system's normal path form
    std::string drive_path;  // Drive subfolder path below the account's destination
    std::string drive_name;  // last segment of drive_path

    bool operator==(const SourceEntry&) const = default;
};

// One Google account's configuration.
struct AccountSettings {
    std::string id;
    std::string label = "Google account";
    std::vector<SourceEntry> source_folders;
    std::string drive_folder_id;
    std::string drive_folder_name;

    bool operator==(const AccountSettings&) const = default;
};

// The whole settings file. The defaults are those of a new record.
struct Settings {
    std::vector<AccountSettings> accounts;
    std::string active_account_id;
    bool monitoring_enabled = false;
    bool sync_existing_on_start = true;
    bool quiet_start = false;
    bool continuous_sync_defaults_applied = false;
    bool auto_check_updates = true;
    std::string last_update_check_utc;
    std::string picker_api_key;
    std::string google_project_number;
    // Mirrors of the active account under the older single-account keys;
    // recomputed after every load and before every save.
    std::string source_folder;
    std::vector<SourceEntry> source_folders;
    std::string drive_folder_id;
    std::string drive_folder_name;

    bool operator==(const Settings&) const = default;
};

// Why a settings file could not be used, and the name (in app_dir()) it is
// moved to by the next save.
struct UnreadableSettings {
    std::string reason;
    std::string aside_name;
};

struct LoadResult {
    Settings settings;
    // Set when a settings file exists but could not be used (a new record).
    std::optional<UnreadableSettings> unreadable;
    // True when the record holds an account that the migration of the older
    // single-account layout has just created (save it at once to keep its id).
    bool migrated = false;
};

// Paths of the application data folder, computed on first use: the folder
// "Corvane" in APPDATA when that is a full path, else in the platform's user
// data folder (on Linux $XDG_DATA_HOME or ~/.local/share; an existing
// ~/Corvane of earlier builds is used while the new folder does not exist).
std::string app_dir();
std::string config_path();    // settings.json
std::string database_path();  // sync.sqlite3
std::string token_path();     // token.json of the older single-account layout
std::string tokens_dir();     // tokens
std::string log_path();       // activity.log

// The account's token file in tokens_dir(): "<account id>.json". No file-system access.
std::string token_path_for(std::string_view account_id);

// Trims, turns "\" into "/", drops empty pieces and joins the trimmed pieces
// with "/". Throws ValueError "Choose a Google Drive subfolder path." when no
// piece is left and "Google Drive subfolder paths cannot contain '.' or '..'."
// for a "." or ".." piece.
std::string normalize_drive_path(std::string_view value, std::string_view fallback = {});

// Builds a mapping: `path` in normal form (text only, no file-system access),
// `drive_path` normalised with the folder's own name as fallback (also used
// when `drive_path` is missing or empty). Throws ValueError.
SourceEntry make_source_entry(std::string_view local_path,
                              std::optional<std::string_view> drive_path = std::nullopt);

// Builds an account: a new id when `account_id` is missing or empty, the label
// "Google account" when `label` is empty, and the source entries normalised
// again (entries without a path dropped; an unusable Drive path rebuilt from
// the folder's name).
AccountSettings make_account_entry(std::string_view label,
                                   std::optional<std::string_view> account_id = std::nullopt,
                                   const std::vector<SourceEntry>& source_folders = {},
                                   std::string_view drive_folder_id = {},
                                   std::string_view drive_folder_name = {});

// "account-" and 8 lower-case hexadecimal digits of a random version-4 UUID.
std::string new_account_id();

// The account named by active_account_id, else the first account (and
// active_account_id is set to its id, in memory only); nullptr without accounts.
AccountSettings* active_account(Settings& settings);

// Creates app_dir() (and missing parents) private to the current user.
// Throws std::runtime_error with a readable message.
void create_app_dir();

// Takes other users' access away from app_dir(), its tokens folder and the
// files the program keeps there (Linux; nothing to do on Windows). Best
// effort; load_settings calls it first, once per start.
void restrict_app_data() noexcept;

// Reads config_path(). Never fails: a missing or unusable file gives a new
// record. The file is not changed; an unusable one is moved aside as
// "settings.json.unreadable-YYYYmmdd-HHMMSS" by the first save that follows
// (the name and the reason are in `unreadable`).
LoadResult load_settings();

// Normalises the record in place (accounts rebuilt, mirrors recomputed) and
// replaces config_path() whole through a temporary file, so that a failure
// leaves the previous file. Throws std::runtime_error with a readable message.
void save_settings(Settings& settings);

// `path` followed by ".unreadable-YYYYmmdd-HHMMSS" (local time), with "-2",
// "-3"... when that name is taken: where a damaged data file is kept.
std::string free_aside_path(const std::string& path);

// Deletes app_dir() with everything in it; refuses a folder that is not a
// full path. Throws std::runtime_error on the first error.
void clear_app_data();

// The settings lock: hold it around every access to the shared Settings record
// from a thread other than its owner, and around GUI-thread changes that can
// run meanwhile. It is recursive; save_settings takes it too, so a caller may
// hold it across a change and the save that follows.
using SettingsLock = std::unique_lock<std::recursive_mutex>;
SettingsLock lock_settings();

// Test seams.
// Recomputes the paths from the current environment and forgets an unusable
// file seen by an earlier load.
void reset_app_paths_for_tests();
// With a value, the next saves write that many bytes and then fail as a full
// disk would; nullopt restores normal writing.
void set_save_failure_after_bytes_for_tests(std::optional<std::size_t> bytes);

}  // namespace corvane::config
