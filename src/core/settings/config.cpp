/*
 * Turns the settings record into a JSON file and back, and works out where the program's data
 * lives. load_settings reads and checks the file, then settings_from_json builds the accounts,
 * takes over single-account top-level fields when there are no accounts, and refreshes the
 * mirrored copy of the active account. A file that cannot be used yields a new record and is noted
 * in unusable_config; the next save to that path moves it aside before the new file takes its
 * place. Paths are computed once and cached, and the cache, the noted file and the settings lock
 * each have their own mutex.
 */
#include "core/settings/config.h"

#include <QSaveFile>
#include <QString>
#include <QUuid>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/base/iso_time.h"
#include "core/base/json_truthiness.h"
#include "core/base/paths.h"
#include "platform/environment.h"
#include "platform/private_files.h"
#include "platform/utf8_path.h"

namespace corvane::config {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view APP_FOLDER_NAME = "Corvane";
constexpr std::string_view DEFAULT_ACCOUNT_LABEL = "Google account";
// Used only for the account that settings_from_json builds from the top-level fields.
constexpr std::string_view MIGRATED_ACCOUNT_LABEL = "Saved Google account";
constexpr std::string_view MESSAGE_NO_DRIVE_PATH = "Choose a Google Drive subfolder path.";
constexpr std::string_view MESSAGE_DOT_SEGMENT =
    "Google Drive subfolder paths cannot contain '.' or '..'.";
// Deeper nesting than any settings file has; refusing it keeps the reader's
// recursion bounded on a damaged or hostile file.
constexpr int MAX_NESTING = 256;
// Counted in bytes, which equals characters here because valid_account_id accepts ASCII only.
constexpr std::size_t MAX_ACCOUNT_ID_LENGTH = 64;

// UTF-8 paths that all derive from app_dir. They are computed together, so they cannot point into
// different data folders.
struct AppPaths {
    std::string app_dir;
    std::string config_path;
    std::string database_path;
    std::string token_path;
    std::string tokens_dir;
    std::string log_path;
};

// Process-wide state of this module, each piece under its own mutex.
std::mutex paths_mutex;
// Guarded by paths_mutex; empty until the first call of app_paths.
std::optional<AppPaths> cached_paths;

// Recursive, so that a caller already holding lock_settings() can call save_settings, which takes
// the lock again on the same thread.
std::recursive_mutex settings_mutex;

std::mutex state_mutex;
// The settings file that the last load found but could not use, and the path
// it is moved to by the first save, which does not overwrite it.
struct UnusableConfig {
    // Compared with the path being saved, so a save to another path does not move this file.
    std::string path;
    // Chosen at load time, because its file name is reported to the user in
    // LoadResult::unreadable.
    std::string aside_path;
};
// Guarded by state_mutex. Set by a failed load; cleared by a good load, by a load that finds no
// file, by a save that has dealt with the file, and by clear_app_data.
std::optional<UnusableConfig> unusable_config;
// Set by tests only: the number of bytes write_settings_file writes before it fails as if the disk
// were full. Guarded by state_mutex.
std::optional<std::size_t> save_failure_after_bytes;

// Thrown inside load_settings for a file that gives a new record; the reason
// is shown to the user.
struct UnusableFile {
    // Goes into LoadResult::unreadable as it stands, so it is worded as a clause without a final
    // full stop.
    std::string reason;
};

std::string utf8_of(const fs::path& path) {
    return platform::path_to_utf8(path);
}

// Takes APPDATA when it holds an absolute path, else the user data folder. With APPDATA set to
// "data", for example, the second branch is used.
AppPaths compute_paths() {
    const std::optional<std::string> appdata = platform::get_environment_variable("APPDATA");
    // A relative APPDATA would put the data wherever the program happens to run.
    fs::path dir;
    if (appdata && !appdata->empty() && platform::path_from_utf8(*appdata).is_absolute()) {
        dir = platform::path_from_utf8(*appdata) / platform::path_from_utf8(APP_FOLDER_NAME);
    } else {
        dir = platform::path_from_utf8(platform::user_data_folder()) /
              platform::path_from_utf8(APP_FOLDER_NAME);
        // Earlier builds kept the data right in the home folder; it stays in
        // use there until the new place holds data of its own.
        const fs::path earlier = platform::path_from_utf8(platform::home_folder()) /
                                 platform::path_from_utf8(APP_FOLDER_NAME);
        std::error_code error;
        // The home folder is chosen only while the new place does not exist at all. Once dir has
        // been created, even empty, it wins in later runs.
        if (earlier != dir && !fs::exists(dir, error) && fs::is_directory(earlier, error)) {
            dir = earlier;
        }
    }
    AppPaths p;
    p.app_dir = utf8_of(dir);
    p.config_path = utf8_of(dir / "settings.json");
    p.database_path = utf8_of(dir / "sync.sqlite3");
    p.token_path = utf8_of(dir / "token.json");
    p.tokens_dir = utf8_of(dir / "tokens");
    p.log_path = utf8_of(dir / "activity.log");
    return p;
}

// Caching keeps the choice of folder fixed for the whole run: creating the new data folder or
// changing APPDATA later does not move the paths. It returns a copy, so no caller holds a
// reference into guarded state.
AppPaths app_paths() {
    std::lock_guard lock(paths_mutex);
    if (!cached_paths) cached_paths = compute_paths();
    return *cached_paths;
}

// Trims Unicode white space at both ends of UTF-8 text.
std::string_view trim(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = static_cast<int32_t>(text.size());
    int32_t start = 0;
    while (start < length) {
        int32_t next = start;
        UChar32 c = 0;
        U8_NEXT(bytes, next, length, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        start = next;
    }
    int32_t end = length;
    while (end > start) {
        int32_t previous = end;
        UChar32 c = 0;
        U8_PREV(bytes, 0, previous, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

// The id becomes a file name in token_path_for, so separators, dots and non-ASCII characters are
// refused. The ranges are spelled out because std::isalnum depends on the locale.
bool valid_account_id(std::string_view id) {
    if (id.empty() || id.size() > MAX_ACCOUNT_ID_LENGTH) return false;
    for (const char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Also serves as the default Drive folder name of a mapping.
std::string folder_name_of(std::string_view local_path) {
    return paths::last_segment(local_path);
}

// A stored mapping: the path, and the Drive path it asks for (if any).
struct StoredEntry {
    std::string path;
    std::optional<std::string> drive_path;
};

// The entry for a stored mapping; an unusable Drive path is rebuilt from the
// folder's name. Nothing when even that fails (a drive root with an unusable
// Drive path): such a mapping has no Drive folder it could go to.
std::optional<SourceEntry> entry_from_stored(const StoredEntry& stored) {
    try {
        return make_source_entry(stored.path, stored.drive_path);
    } catch (const ValueError&) {
    }
    try {
        return make_source_entry(stored.path, folder_name_of(stored.path));
    } catch (const ValueError&) {
        return std::nullopt;
    }
}

// Keeps the order of the list. Mappings without a path, or for which entry_from_stored finds no
// Drive path, are left out, so the result can be shorter than the input.
std::vector<SourceEntry> normalise_entries(const std::vector<StoredEntry>& stored) {
    std::vector<SourceEntry> out;
    for (const auto& item : stored) {
        if (item.path.empty()) continue;
        if (auto entry = entry_from_stored(item)) out.push_back(std::move(*entry));
    }
    return out;
}

// The text of `key` in `object`, empty when missing or empty.
std::string text_of(const Json& object, std::string_view key) {
    const auto it = object.find(key);
    if (it == object.end()) return {};
    return json_text(*it);
}

// What a JSON value is, in words for a message.
std::string kind_of(const Json& value) {
    if (value.is_array()) return "an array";
    if (value.is_number()) return "a number";
    if (value.is_boolean()) return "true or false";
    if (value.is_string()) return "a text";
    if (value.is_null()) return "null";
    return "an object";
}

// A stored list of mappings. Missing or empty: none; a text or an object
// holds no entries; a non-zero number or true makes the file unusable.
std::vector<StoredEntry> read_stored_entries(const Json* value) {
    std::vector<StoredEntry> out;
    // Tested before the type, so that a value counting as empty, such as zero, means no mappings
    // instead of an unusable file.
    if (value == nullptr || json_counts_as_empty(*value)) return out;
    if (value->is_number() || value->is_boolean()) {
        throw UnusableFile{"a list of folder mappings is " + kind_of(*value)};
    }
    if (!value->is_array()) return out;
    for (const auto& item : *value) {
        if (!item.is_object()) continue;
        const auto path = item.find("path");
        if (path == item.end() || json_counts_as_empty(*path)) continue;
        // Skipping such an entry would lose the mapping at the next save. Throwing makes
        // load_settings keep the whole file for the user.
        if (!path->is_string()) {
            throw UnusableFile{"a folder mapping's path is " + kind_of(*path) + ", not a text"};
        }
        StoredEntry stored;
        stored.path = path->get<std::string>();
        // drive_path holds the full path and drive_name only its last segment, so the name is used
        // only when the path is missing or empty.
        std::string drive = text_of(item, "drive_path");
        if (drive.empty()) drive = text_of(item, "drive_name");
        if (!drive.empty()) stored.drive_path = std::move(drive);
        out.push_back(std::move(stored));
    }
    return out;
}

// Turns finished entries back into their stored form, so that make_account_entry can run them
// through the same normalising as entries read from a file. With neither a Drive path nor a name,
// the folder's own name is used later.
std::vector<StoredEntry> as_stored(const std::vector<SourceEntry>& entries) {
    std::vector<StoredEntry> out;
    out.reserve(entries.size());
    for (const auto& entry : entries) {
        StoredEntry stored{entry.path, std::nullopt};
        if (!entry.drive_path.empty()) {
            stored.drive_path = entry.drive_path;
        } else if (!entry.drive_name.empty()) {
            stored.drive_path = entry.drive_name;
        }
        out.push_back(std::move(stored));
    }
    return out;
}

// Shared by loading and saving. An empty id is replaced but any other is taken as it is;
// settings_from_json checks ids from a file before calling this.
AccountSettings account_from_stored(std::string_view label, std::optional<std::string_view> id,
                                    const std::vector<StoredEntry>& sources,
                                    std::string_view drive_folder_id,
                                    std::string_view drive_folder_name) {
    AccountSettings account;
    account.id = (id && !id->empty()) ? std::string(*id) : new_account_id();
    account.label = label.empty() ? std::string(DEFAULT_ACCOUNT_LABEL) : std::string(label);
    account.source_folders = normalise_entries(sources);
    account.drive_folder_id = std::string(drive_folder_id);
    account.drive_folder_name = std::string(drive_folder_name);
    return account;
}

// Copies the active account into the top-level fields, which settings_to_json also writes.
// Whatever those fields held before is overwritten, so changes belong in the account. Calling
// active_account may also correct active_account_id.
void apply_mirrors(Settings& settings) {
    if (const AccountSettings* active = active_account(settings)) {
        settings.source_folders = active->source_folders;
        settings.source_folder =
            active->source_folders.empty() ? std::string() : active->source_folders.front().path;
        settings.drive_folder_id = active->drive_folder_id;
        settings.drive_folder_name = active->drive_folder_name;
    } else {
        // Left in place, old values would be saved at the top level beside an empty account list,
        // and the next load would take them for single-account data and build an account from
        // them.
        settings.source_folders.clear();
        settings.source_folder.clear();
        settings.drive_folder_id.clear();
        settings.drive_folder_name.clear();
    }
}

// U8_NEXT moves i past each code point and sets c negative for an ill-formed sequence. Lengths are
// int32_t, so parse_settings_text checks the size before calling this.
bool valid_utf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

// True when arrays and objects nest no deeper than MAX_NESTING.
bool nesting_within_limit(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // Skips the escaped character, so that \" does not end the string. Otherwise brackets
            // inside the rest of the text would be counted.
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > MAX_NESTING) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

// The order of the checks matters: the size check protects the int32_t lengths in valid_utf8, and
// the nesting check has to come before Json::parse. Each failure throws UnusableFile with its own
// reason.
Json parse_settings_text(const std::string& text) {
    // A byte-order mark is not JSON; the parser would skip it silently.
    if (text.empty()) throw UnusableFile{"the file is empty"};
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        throw UnusableFile{"the file begins with a byte-order mark"};
    }
    if (text.size() > static_cast<std::size_t>(INT32_MAX))
        throw UnusableFile{"the file is too large"};
    if (!valid_utf8(text)) throw UnusableFile{"the file is not valid UTF-8 text"};
    if (!nesting_within_limit(text)) {
        throw UnusableFile{"the file nests more than " + std::to_string(MAX_NESTING) +
                           " levels deep"};
    }
    Json root;
    try {
        root = Json::parse(text);
    } catch (const Json::parse_error& error) {
        // The parser counts bytes from 1 and reports the end of input as one past the last byte.
        // For a 10-byte file that breaks off, the position is 11.
        if (error.byte > text.size()) throw UnusableFile{"the file ends too early"};
        throw UnusableFile{"the file is not valid JSON (at byte " + std::to_string(error.byte) +
                           ")"};
    } catch (const Json::exception&) {
        throw UnusableFile{"the file is not valid JSON"};
    }
    // settings_from_json looks up keys on the root, so an array or a plain value, though valid
    // JSON, stops here.
    if (!root.is_object()) {
        throw UnusableFile{"the file holds " + kind_of(root) + ", not a JSON object"};
    }
    return root;
}

std::string read_whole_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw UnusableFile{"the file could not be opened"};
    std::ostringstream buffer;
    buffer << in.rdbuf();
    // An empty file sets a fail state on buffer, not on in, so it passes here and
    // parse_settings_text reports it as empty.
    if (in.bad()) throw UnusableFile{"the file could not be read"};
    return std::move(buffer).str();
}

// A path that cannot be examined counts as absent, because the error is dropped and exists() then
// returns false.
bool exists_quietly(const std::string& path) {
    std::error_code error;
    return fs::exists(platform::path_from_utf8(path), error);
}

// The default applies to a missing key only. A key that is present, even with null, is judged by
// json_truthy.
bool read_bool(const Json& root, std::string_view key, bool default_when_missing) {
    const auto it = root.find(key);
    return it == root.end() ? default_when_missing : json_truthy(*it);
}

// Builds the record from a parsed root object. UnusableFile from read_stored_entries passes
// through to load_settings, so one mapping list of the wrong kind discards the whole record, not
// just its account.
LoadResult settings_from_json(const Json& root) {
    LoadResult result;
    Settings& settings = result.settings;

    if (const auto accounts = root.find("accounts");
        accounts != root.end() && accounts->is_array()) {
        int position = 0;
        for (const auto& item : *accounts) {
            // Counts skipped items too, so a default label gives the place in the file: for [5,
            // {}] the single account is "Google account 2".
            ++position;
            if (!item.is_object()) continue;
            std::string label = text_of(item, "label");
            if (label.empty())
                label = std::string(DEFAULT_ACCOUNT_LABEL) + " " + std::to_string(position);
            std::string id = text_of(item, "id");
            // The id names the account's token file, so only plain names pass.
            if (!valid_account_id(id)) id = new_account_id();
            const auto sources = item.find("source_folders");
            settings.accounts.push_back(account_from_stored(
                label, id, read_stored_entries(sources == item.end() ? nullptr : &*sources),
                text_of(item, "drive_folder_id"), text_of(item, "drive_folder_name")));
        }
    }

    std::vector<StoredEntry> legacy_raw;
    const auto top_sources = root.find("source_folders");
    if (top_sources == root.end() || top_sources->is_null()) {
        // The single-folder field counts only when the list is missing or null. An empty list is
        // an answer in itself and means no folders.
        const std::string folder(trim(text_of(root, "source_folder")));
        if (!folder.empty()) {
            const std::string name = folder_name_of(folder);
            legacy_raw.push_back(
                {folder, name.empty() ? std::nullopt : std::optional<std::string>(name)});
        }
    } else {
        // Read even when accounts exist, so an unusable list here rejects the file in that case
        // too.
        legacy_raw = read_stored_entries(&*top_sources);
    }
    std::vector<SourceEntry> legacy_sources = normalise_entries(legacy_raw);

    const std::string legacy_folder_id = text_of(root, "drive_folder_id");
    const std::string legacy_folder_name = text_of(root, "drive_folder_name");
    // A token file alone is enough: someone who signed in but chose no folder still gets an
    // account.
    const bool has_legacy_data = !legacy_sources.empty() || !trim(legacy_folder_id).empty() ||
                                 !trim(legacy_folder_name).empty() || exists_quietly(token_path());
    // Runs only when no account was read. Otherwise the top-level values are just the mirrored
    // copy of the active account, and taking them over would duplicate it.
    if (settings.accounts.empty() && has_legacy_data) {
        AccountSettings account;
        account.id = new_account_id();
        account.label = std::string(MIGRATED_ACCOUNT_LABEL);
        account.source_folders = std::move(legacy_sources);
        account.drive_folder_id = legacy_folder_id;
        account.drive_folder_name = legacy_folder_name;
        settings.accounts.push_back(std::move(account));
        result.migrated = true;
    }

    // Has to be set before apply_mirrors, which uses it to find the account to copy. An id that
    // matches none is replaced there by the first account's.
    settings.active_account_id = text_of(root, "active_account_id");
    settings.monitoring_enabled = read_bool(root, "monitoring_enabled", false);
    settings.sync_existing_on_start = read_bool(root, "sync_existing_on_start", true);
    settings.quiet_start = read_bool(root, "quiet_start", false);
    // A file from before the one-time switch existed must never get it.
    settings.continuous_sync_defaults_applied =
        read_bool(root, "continuous_sync_defaults_applied", true);
    settings.auto_check_updates = read_bool(root, "auto_check_updates", true);
    settings.last_update_check_utc = text_of(root, "last_update_check_utc");
    settings.picker_api_key = text_of(root, "picker_api_key");
    settings.google_project_number = text_of(root, "google_project_number");

    apply_mirrors(settings);
    return result;
}

Json entries_to_json(const std::vector<SourceEntry>& entries) {
    Json list = Json::array();
    for (const auto& entry : entries) {
        Json item = Json::object();
        item["path"] = entry.path;
        item["drive_path"] = entry.drive_path;
        item["drive_name"] = entry.drive_name;
        list.push_back(std::move(item));
    }
    return list;
}

// The keys must match those settings_from_json reads. The object type is an ordered one, so keys
// appear in the file in the order they are assigned here.
Json settings_to_json(const Settings& settings) {
    Json root = Json::object();
    Json accounts = Json::array();
    for (const auto& account : settings.accounts) {
        Json item = Json::object();
        item["id"] = account.id;
        item["label"] = account.label;
        item["source_folders"] = entries_to_json(account.source_folders);
        item["drive_folder_id"] = account.drive_folder_id;
        item["drive_folder_name"] = account.drive_folder_name;
        accounts.push_back(std::move(item));
    }
    root["accounts"] = std::move(accounts);
    root["active_account_id"] = settings.active_account_id;
    root["monitoring_enabled"] = settings.monitoring_enabled;
    root["sync_existing_on_start"] = settings.sync_existing_on_start;
    root["quiet_start"] = settings.quiet_start;
    root["continuous_sync_defaults_applied"] = settings.continuous_sync_defaults_applied;
    root["auto_check_updates"] = settings.auto_check_updates;
    root["last_update_check_utc"] = settings.last_update_check_utc;
    root["picker_api_key"] = settings.picker_api_key;
    root["google_project_number"] = settings.google_project_number;
    root["source_folder"] = settings.source_folder;
    root["source_folders"] = entries_to_json(settings.source_folders);
    root["drive_folder_id"] = settings.drive_folder_id;
    root["drive_folder_name"] = settings.drive_folder_name;
    return root;
}

// The replace handler turns invalid UTF-8 in a value into a replacement character; the default
// handler would throw and the save would fail. The indentation is two spaces.
std::string settings_file_text(const Settings& settings) {
    // ensure_ascii: every non-ASCII character as \u escapes, so the file is plain ASCII.
    std::string text =
        settings_to_json(settings).dump(2, ' ', true, Json::error_handler_t::replace);
#ifdef _WIN32
    std::string crlf;
    crlf.reserve(text.size() + text.size() / 16);
    for (const char c : text) {
        // Only line ends of the layout are met here, because a line feed inside a value was
        // already escaped by dump.
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    text = std::move(crlf);
#endif
    return text;
}

}  // namespace

// Appends the local time to the name. If that name is taken, it tries "-2", then "-3" and so on.
// The name is not reserved, so move_aside checks it again before using it.
std::string free_aside_path(const std::string& path) {
    const std::string base = path + ".unreadable-" + format_local_now("%Y%m%d-%H%M%S");
    std::string target = base;
    for (int n = 2; exists_quietly(target); ++n) target = base + "-" + std::to_string(n);
    return target;
}

namespace {

// Moves an unusable settings file out of the way, keeping it for the user.
void move_aside(const fs::path& file, const std::string& aside_path) {
    // Named when the file was found unusable; taken meanwhile, the next free name.
    const fs::path target = platform::path_from_utf8(
        exists_quietly(aside_path) ? free_aside_path(utf8_of(file)) : aside_path);
    std::error_code error;
    fs::rename(file, target, error);
    if (error) {
        throw std::runtime_error("Corvane could not set aside the unreadable settings file \"" +
                                 utf8_of(file) + "\": " + error.message() + ".");
    }
}

QString to_qstring(const std::string& utf8) {
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

// Adds the final full stop itself, so reasons are passed without one.
[[noreturn]] void throw_save_error(const std::string& path, const std::string& reason) {
    throw std::runtime_error("Corvane could not save its settings to \"" + path + "\": " + reason +
                             ".");
}

// Writes the complete temporary file first, then moves an unusable old file aside, then commits. A
// failure while writing therefore leaves the old file where it was. The caller must have created
// the folder.
void write_settings_file(const std::string& path, const std::string& text) {
    std::optional<std::size_t> fail_after;
    std::optional<std::string> aside_path;
    {
        // Copies what is needed and releases the mutex, so it is not held during file access.
        std::lock_guard lock(state_mutex);
        fail_after = save_failure_after_bytes;
        if (unusable_config && unusable_config->path == path) {
            aside_path = unusable_config->aside_path;
        }
    }

    // QSaveFile writes a temporary file beside the target, flushes it to disk
    // and then renames it over the target, so a crash or a full disk leaves
    // either the old file or the new one.
    QSaveFile file(to_qstring(path));
    if (!file.open(QIODevice::WriteOnly)) throw_save_error(path, file.errorString().toStdString());
#ifndef _WIN32
    // A new file would otherwise follow the umask; the settings hold the
    // user's folders and keys.
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        throw_save_error(path, file.errorString().toStdString());
    }
#endif
    // With a limit of 10 and a text of 500 bytes, 10 bytes are written. A limit above the text
    // size writes everything, and the save still fails below.
    const std::size_t size = fail_after ? std::min(*fail_after, text.size()) : text.size();
    if (file.write(text.data(), static_cast<qint64>(size)) != static_cast<qint64>(size)) {
        throw_save_error(path, file.errorString().toStdString());
    }
    if (fail_after) {
        // Drops the temporary file. This happens before the move aside, so an existing settings
        // file stays untouched by a simulated failure.
        file.cancelWriting();
        throw_save_error(path, "there is not enough space on the disk");
    }
    if (aside_path) {
        const fs::path target = platform::path_from_utf8(path);
        // The file may have been removed since the load, in which case there is nothing to keep.
        if (exists_quietly(path)) move_aside(target, *aside_path);
        std::lock_guard lock(state_mutex);
        // Cleared only after the move has succeeded. If move_aside throws, the note stays and the
        // next save tries again instead of overwriting the file.
        unusable_config.reset();
    }
    // The rename over the target happens here; before this call the new text exists only in the
    // temporary file.
    if (!file.commit()) throw_save_error(path, file.errorString().toStdString());
}

}  // namespace

// save_settings calls this before each write, because QSaveFile needs the folder for its temporary
// file. Failures are rethrown with a message that names the data folder.
void create_app_dir() {
    const std::string dir = app_dir();
    try {
        platform::create_private_folder(dir);
    } catch (const std::exception& error) {
        throw std::runtime_error(std::string("Corvane could not create its data folder. ") +
                                 error.what());
    }
}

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

// Joins the id into a file name without checking it, so it must be a plain name such as
// valid_account_id accepts. For "account-1" the file is "account-1.json" in the tokens folder.
std::string token_path_for(std::string_view account_id) {
    const fs::path file = platform::path_from_utf8(std::string(account_id) + ".json");
    return utf8_of(platform::path_from_utf8(tokens_dir()) / file);
}

// Gives segments joined by single slashes, each trimmed and none empty: " Photos\Trips // Rome "
// becomes "Photos/Trips/Rome". Throws ValueError for a dot segment or when no segment remains.
std::string normalize_drive_path(std::string_view value, std::string_view fallback) {
    std::string_view chosen = trim(value);
    // The fallback replaces a blank value only. A value of "/" is not blank, so it ends in the
    // error for a missing path.
    if (chosen.empty()) chosen = trim(fallback);
    std::string text(chosen);
    for (char& c : text) {
        if (c == '\\') c = '/';
    }
    std::string out;
    std::size_t start = 0;
    bool any = false;
    // The last segment sets start to size + 1, which ends the loop. Text ending in a slash yields
    // one more empty piece, which is skipped.
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view piece = trim(std::string_view(text).substr(start, end - start));
        start = end + 1;
        if (piece.empty()) continue;
        if (piece == "." || piece == "..") throw ValueError(std::string(MESSAGE_DOT_SEGMENT));
        if (any) out += '/';
        out += piece;
        any = true;
    }
    if (!any) throw ValueError(std::string(MESSAGE_NO_DRIVE_PATH));
    return out;
}

// Normalises the local path first, because the default Drive name comes from its last segment.
// Throws ValueError when neither the given Drive path nor that name is usable.
SourceEntry make_source_entry(std::string_view local_path,
                              std::optional<std::string_view> drive_path) {
    SourceEntry entry;
    entry.path = paths::normal_form(local_path);
    const std::string folder_name = folder_name_of(entry.path);
    const std::string_view given =
        (drive_path && !drive_path->empty()) ? *drive_path : std::string_view(folder_name);
    entry.drive_path = normalize_drive_path(given, folder_name);
    // For "Photos/Trips" the name is "Trips"; without a slash the whole path is the name. It is
    // always derived here, so the two fields cannot disagree.
    const std::size_t slash = entry.drive_path.rfind('/');
    entry.drive_name =
        slash == std::string::npos ? entry.drive_path : entry.drive_path.substr(slash + 1);
    return entry;
}

// Passes the entries through as_stored so that they are checked again. A mapping without a usable
// Drive path is dropped silently, not reported.
AccountSettings make_account_entry(std::string_view label,
                                   std::optional<std::string_view> account_id,
                                   const std::vector<SourceEntry>& source_folders,
                                   std::string_view drive_folder_id,
                                   std::string_view drive_folder_name) {
    return account_from_stored(label, account_id, as_stored(source_folders), drive_folder_id,
                               drive_folder_name);
}

std::string new_account_id() {
    // Takes the first 8 hexadecimal digits, giving 16 characters such as "account-3f2a9c01", which
    // valid_account_id accepts. The id is not compared with existing ones.
    const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
    return "account-" + uuid.left(8).toStdString();
}

// Falls back to the first account when the active id matches none, and writes that id into
// settings. The pointer refers into settings.accounts, so adding or removing accounts can
// invalidate it.
AccountSettings* active_account(Settings& settings) {
    if (settings.accounts.empty()) return nullptr;
    for (auto& account : settings.accounts) {
        if (account.id == settings.active_account_id) return &account;
    }
    settings.active_account_id = settings.accounts.front().id;
    return &settings.accounts.front();
}

// Lists the folders, the known files and each file in the tokens folder, then restricts them one
// by one. It is noexcept: anything thrown ends the pass without reaching the caller.
void restrict_app_data() noexcept {
    try {
        const AppPaths p = app_paths();
        std::vector<std::string> paths = {
            p.app_dir,     p.tokens_dir,
            p.config_path, p.token_path,
            p.log_path,    utf8_of(platform::path_from_utf8(p.app_dir) / "activity-previous.log")};
        // SQLite keeps recent changes in side files next to the database, so these need the same
        // restriction. The empty suffix stands for the database itself.
        for (const char* side : {"", "-wal", "-shm", "-journal"}) {
            paths.push_back(p.database_path + side);
        }
        std::error_code error;
        // Uses the error_code forms, so a missing tokens folder just ends the loop and the paths
        // collected so far are still handled.
        for (fs::directory_iterator it(platform::path_from_utf8(p.tokens_dir), error), end;
             !error && it != end; it.increment(error)) {
            paths.push_back(utf8_of(it->path()));
        }
        // Best effort: a file that cannot be changed must not stop the start.
        for (const auto& path : paths) platform::restrict_to_owner(path);
    } catch (...) {
    }
}

// Reports an unusable file in the result instead of throwing, and leaves that file in place. It
// does not take the settings lock, so a caller that loads, changes and saves as one step must hold
// lock_settings() throughout.
LoadResult load_settings() {
    restrict_app_data();
    const std::string path = config_path();
    const fs::path file = platform::path_from_utf8(path);
    std::error_code error;
    const bool present = fs::exists(file, error);
    // No file, as on a first start, gives a default record without an unreadable note. An error
    // while looking is a different case and is handled as an unusable file below.
    if (!present && !error) {
        std::lock_guard lock(state_mutex);
        unusable_config.reset();
        return {};
    }
    std::string reason = "the file could not be read";
    try {
        if (error) throw UnusableFile{"the file could not be examined: " + error.message()};
        // The result is complete before the old note is cleared, so an exception on the way leaves
        // the note to be replaced below.
        LoadResult result = settings_from_json(parse_settings_text(read_whole_file(file)));
        std::lock_guard lock(state_mutex);
        unusable_config.reset();
        return result;
    } catch (const UnusableFile& unusable) {
        reason = unusable.reason;
    } catch (const std::exception& other) {
        reason = std::string("the file could not be read: ") + other.what();
    } catch (...) {
    }
    // A new record; the file stays for the first save to move aside.
    LoadResult fresh;
    const std::string aside_path = free_aside_path(path);
    // Only the file name is reported, while unusable_config keeps the full path for the move.
    fresh.unreadable =
        UnreadableSettings{reason, utf8_of(platform::path_from_utf8(aside_path).filename())};
    std::lock_guard lock(state_mutex);
    unusable_config = UnusableConfig{path, aside_path};
    return fresh;
}

// Changes the caller's record as well: accounts are normalised and the mirrors refreshed, so after
// the call it matches the text being written. Throws when the folder or the file cannot be
// written.
void save_settings(Settings& settings) {
    SettingsLock lock = lock_settings();
    for (auto& account : settings.accounts) {
        // The arguments refer into account itself. That works because the new entry is fully built
        // before it is assigned over the old one.
        account = make_account_entry(account.label, account.id, account.source_folders,
                                     account.drive_folder_id, account.drive_folder_name);
    }
    apply_mirrors(settings);

    create_app_dir();
    write_settings_file(config_path(), settings_file_text(settings));
}

void clear_app_data() {
    const std::string dir = app_dir();
    const fs::path folder = platform::path_from_utf8(dir);
    // A relative path would be resolved against the current folder, and remove_all would delete
    // whatever has that name there.
    if (!folder.is_absolute()) {
        throw std::runtime_error("Corvane did not delete its data folder \"" + dir +
                                 "\" because it is not a full path.");
    }
    std::error_code error;
    const bool present = fs::exists(folder, error);
    // A folder that does not exist is no error, so clearing twice succeeds.
    if (!error && present) fs::remove_all(folder, error);
    if (error) {
        throw std::runtime_error("Corvane could not delete its data folder \"" + dir +
                                 "\": " + error.message() + ".");
    }
    // The noted file is gone with the folder, so no later save should look for it.
    std::lock_guard lock(state_mutex);
    unusable_config.reset();
}

// The lock lasts as long as the returned object, so the caller has to keep it in a variable; a
// discarded result releases it at once.
SettingsLock lock_settings() {
    return SettingsLock(settings_mutex);
}

// The next path request computes everything again from the environment. The two mutexes are taken
// one after the other, never together, so no lock order arises.
void reset_app_paths_for_tests() {
    {
        std::lock_guard lock(paths_mutex);
        cached_paths.reset();
    }
    std::lock_guard lock(state_mutex);
    unusable_config.reset();
}

// Stays in force for all later saves until nullopt is passed.
void set_save_failure_after_bytes_for_tests(std::optional<std::size_t> bytes) {
    std::lock_guard lock(state_mutex);
    save_failure_after_bytes = bytes;
}

}  // namespace corvane::config
