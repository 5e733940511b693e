#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The settings record and its rules: what a mapping and an account hold, and
// how what the user or an older file gave is normalised.
namespace corvane::config {

// The label of an account that has none of its own.
inline constexpr std::string_view DEFAULT_ACCOUNT_LABEL = "Google account";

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
    std::string label = std::string(DEFAULT_ACCOUNT_LABEL);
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

// The mappings normalised again: entries without a path dropped, each Drive
// path taken from `drive_path`, else `drive_name`, and an unusable one rebuilt
// from the folder's name; an entry that has no usable Drive folder even then
// (a drive root) is dropped.
std::vector<SourceEntry> normalize_source_entries(const std::vector<SourceEntry>& entries);

// Builds an account: a new id when `account_id` is missing or empty, the label
// DEFAULT_ACCOUNT_LABEL when `label` is empty, and the source entries normalised
// again (normalize_source_entries).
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

// Sets the mirrors from the active account (empty without accounts).
void update_mirrors(Settings& settings);

// What a save writes: every account rebuilt by make_account_entry, then the
// mirrors updated.
void normalize_settings(Settings& settings);

}  // namespace corvane::config
