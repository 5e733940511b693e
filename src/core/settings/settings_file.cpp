/*
 * Reads the settings file into a Settings record and writes a record back as JSON. On loading, the
 * text passes through read_whole_file, parse_settings_text and settings_from_json; a problem in
 * one of them ends as an exception that load_settings turns into a new record with a reason,
 * noting the file in unusable_config. On saving, the record is normalised and rendered, the text
 * goes to a temporary file, and a file noted as unusable is moved aside just before the new one
 * takes its place. settings_mutex covers a whole save, while state_mutex covers only short
 * accesses to the two variables that loads, saves and the test seam share.
 */
#include "core/settings/settings_file.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/base/atomic_file.h"
#include "core/base/json_depth.h"
#include "core/base/json_truthiness.h"
#include "core/base/paths.h"
#include "core/base/utf8_text.h"
#include "core/install/app_data.h"
#include "platform/utf8_path.h"

namespace corvane::config {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view MIGRATED_ACCOUNT_LABEL = "Saved Google account";
// The limit is inclusive: 64 characters pass and 65 do not. Ids from new_account_id have 16.
constexpr std::size_t MAX_ACCOUNT_ID_LENGTH = 64;

// Where both locks are held, this one comes first: save_settings keeps it while
// write_settings_file takes state_mutex. Keep that order, or two threads could wait for each
// other.
std::recursive_mutex settings_mutex;

// Separate from settings_mutex because load_settings changes unusable_config without taking the
// settings lock.
std::mutex state_mutex;
// The settings file that the last load found but could not use, and the path
// it is moved to by the first save, which does not overwrite it. Forgotten
// when the data folder is deleted or its paths change (its generation).
struct UnusableConfig {
    std::string path;
    std::string aside_path;
    // The value of app_data_generation() when the load began. write_settings_file ignores the
    // record once the current value differs.
    std::uint64_t generation = 0;
};
std::optional<UnusableConfig> unusable_config;
std::optional<std::size_t> save_failure_after_bytes;

// Thrown inside load_settings for a file that gives a new record; the reason
// is shown to the user.
struct UnusableFile {
    std::string reason;
};

std::string utf8_of(const fs::path& path) {
    return platform::path_to_utf8(path);
}

// Uses the overload that reports through an error code, so it does not throw for a failed lookup;
// a path that cannot be examined counts as absent.
bool exists_quietly(const std::string& path) {
    std::error_code error;
    return fs::exists(platform::path_from_utf8(path), error);
}

// Compares against explicit ASCII ranges, so the result does not depend on the locale, and
// separators, dots and the bytes of non-ASCII characters fail. "account-1a2b3c4d" passes; "a/b"
// and "a.b" do not.
bool valid_account_id(std::string_view id) {
    if (id.empty() || id.size() > MAX_ACCOUNT_ID_LENGTH) return false;
    for (const char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Reading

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
    // Parsed JSON text has no other kind left at this point.
    return "an object";
}

// A stored list of mappings, as written (normalize_source_entries makes them
// usable). Missing or empty: none; a text or an object holds no entries; a
// non-zero number or true makes the file unusable.
std::vector<SourceEntry> read_stored_entries(const Json* value) {
    std::vector<SourceEntry> out;
    // Has to come before the type test: 0 and false count as empty and give no entries, while 7 or
    // true goes on to the throw.
    if (value == nullptr || json_counts_as_empty(*value)) return out;
    if (value->is_number() || value->is_boolean()) {
        throw UnusableFile{"a list of folder mappings is " + kind_of(*value)};
    }
    if (!value->is_array()) return out;
    for (const auto& item : *value) {
        if (!item.is_object()) continue;
        const auto path = item.find("path");
        // A mapping without a path is dropped alone and the rest of the list is kept; a path of
        // the wrong type, just below, rejects the whole file.
        if (path == item.end() || json_counts_as_empty(*path)) continue;
        if (!path->is_string()) {
            throw UnusableFile{"a folder mapping's path is " + kind_of(*path) + ", not a text"};
        }
        SourceEntry stored;
        stored.path = path->get<std::string>();
        stored.drive_path = text_of(item, "drive_path");
        // drive_name stands in for a missing drive_path, so an item with only the drive_name
        // "Pics" gets the drive_path "Pics". The entry's own drive_name stays empty here, because
        // make_source_entry derives it from the path later.
        if (stored.drive_path.empty()) stored.drive_path = text_of(item, "drive_name");
        out.push_back(std::move(stored));
    }
    return out;
}

// The checks run on the raw text before the parser does, so each refusal has its own reason and a
// text nested too deeply is turned away before a tree is built from it.
Json parse_settings_text(const std::string& text) {
    // A byte-order mark is not JSON; the parser would skip it silently.
    if (text.empty()) throw UnusableFile{"the file is empty"};
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        throw UnusableFile{"the file begins with a byte-order mark"};
    }
    if (text.size() > static_cast<std::size_t>(INT32_MAX))
        throw UnusableFile{"the file is too large"};
    if (!valid_utf8(text)) throw UnusableFile{"the file is not valid UTF-8 text"};
    if (!json_nesting_within(text)) {
        throw UnusableFile{"the file nests more than " + std::to_string(MAX_JSON_NESTING) +
                           " levels deep"};
    }
    Json root;
    try {
        root = Json::parse(text);
    } catch (const Json::parse_error& error) {
        // The parser counts bytes from 1 and reports the end of input as one past the last byte.
        // The 5 bytes {"a": fail at byte 6, and 6 > 5 means the text was cut short, not malformed
        // in the middle.
        if (error.byte > text.size()) throw UnusableFile{"the file ends too early"};
        throw UnusableFile{"the file is not valid JSON (at byte " + std::to_string(error.byte) +
                           ")"};
    } catch (const Json::exception&) {
        // Reached for library errors that are not syntax errors, such as the number 1e999, which
        // does not fit a double.
        throw UnusableFile{"the file is not valid JSON"};
    }
    // An array or a number alone is valid JSON, but the lookups that follow need keys.
    if (!root.is_object()) {
        throw UnusableFile{"the file holds " + kind_of(root) + ", not a JSON object"};
    }
    return root;
}

// Binary mode keeps the bytes as stored, which the byte-order mark check and the reported byte
// positions rely on. For an empty file the copy sets the fail bit on buffer, not on in, so an
// empty string is returned and parse_settings_text gives the reason.
std::string read_whole_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw UnusableFile{"the file could not be opened"};
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) throw UnusableFile{"the file could not be read"};
    return std::move(buffer).str();
}

// The default is for a missing key only. A key that is present, even with null, is judged by
// json_truthy.
bool read_bool(const Json& root, std::string_view key, bool default_when_missing) {
    const auto it = root.find(key);
    return it == root.end() ? default_when_missing : json_truthy(*it);
}

// Understands two layouts: the accounts list, and the older top-level keys for a single account.
// The older keys become an account only if the list gave none, since settings_to_json also writes
// them as copies of the active account.
LoadResult settings_from_json(const Json& root) {
    LoadResult result;
    Settings& settings = result.settings;

    if (const auto accounts = root.find("accounts");
        accounts != root.end() && accounts->is_array()) {
        // Counts skipped items too, so a default label follows the place in the file: in [5, {}]
        // the second item gets the number 2.
        int position = 0;
        for (const auto& item : *accounts) {
            ++position;
            if (!item.is_object()) continue;
            std::string label = text_of(item, "label");
            if (label.empty())
                label = std::string(DEFAULT_ACCOUNT_LABEL) + " " + std::to_string(position);
            std::string id = text_of(item, "id");
            // The id names the account's token file, so only plain names pass.
            if (!valid_account_id(id)) id = new_account_id();
            const auto sources = item.find("source_folders");
            settings.accounts.push_back(make_account_entry(
                label, id, read_stored_entries(sources == item.end() ? nullptr : &*sources),
                text_of(item, "drive_folder_id"), text_of(item, "drive_folder_name")));
        }
    }

    std::vector<SourceEntry> legacy_raw;
    const auto top_sources = root.find("source_folders");
    // Only a missing or null list falls back to the single source_folder text. An empty list is an
    // answer in itself and means no folders.
    if (top_sources == root.end() || top_sources->is_null()) {
        const std::string folder(trim_white_space(text_of(root, "source_folder")));
        if (!folder.empty()) legacy_raw.push_back({folder, paths::last_segment(folder), ""});
    } else {
        legacy_raw = read_stored_entries(&*top_sources);
    }
    // Normalised here because the migrated account below is filled directly, without
    // make_account_entry. It also means that mappings which cannot be used do not count as legacy
    // data.
    std::vector<SourceEntry> legacy_sources = normalize_source_entries(legacy_raw);

    const std::string legacy_folder_id = text_of(root, "drive_folder_id");
    const std::string legacy_folder_name = text_of(root, "drive_folder_name");
    // A file at token_path() is enough by itself, so an account is created even if no folder was
    // chosen.
    const bool has_legacy_data =
        !legacy_sources.empty() || !trim_white_space(legacy_folder_id).empty() ||
        !trim_white_space(legacy_folder_name).empty() || exists_quietly(token_path());
    if (settings.accounts.empty() && has_legacy_data) {
        AccountSettings account;
        account.id = new_account_id();
        account.label = std::string(MIGRATED_ACCOUNT_LABEL);
        account.source_folders = std::move(legacy_sources);
        account.drive_folder_id = legacy_folder_id;
        account.drive_folder_name = legacy_folder_name;
        settings.accounts.push_back(std::move(account));
        // The new id is random and exists only in memory; until the record is saved, another load
        // would create a different one.
        result.migrated = true;
    }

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

    // Must follow the accounts and active_account_id: it replaces an id that matches no account
    // with the first account's, then copies that account into the top-level fields.
    update_mirrors(settings);
    return result;
}

// ---------------------------------------------------------------------------
// Writing

Json entries_to_json(const std::vector<SourceEntry>& entries) {
    // Starting from an array makes an empty list come out as [], not null; settings_from_json
    // would take a top-level null as missing and look at source_folder.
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

Json settings_to_json(const Settings& settings) {
    // Json is the ordered variant, so the keys appear in the file in the order they are assigned
    // here.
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
    // These four repeat the active account in the older layout. Without accounts,
    // normalize_settings has emptied them, so they do not by themselves bring an account back on
    // the next load.
    root["source_folder"] = settings.source_folder;
    root["source_folders"] = entries_to_json(settings.source_folders);
    root["drive_folder_id"] = settings.drive_folder_id;
    root["drive_folder_name"] = settings.drive_folder_name;
    return root;
}

// The replace handler puts U+FFFD in place of invalid UTF-8 where the default would throw, so one
// bad string does not block a save.
std::string settings_file_text(const Settings& settings) {
    // ensure_ascii: every non-ASCII character as \u escapes, so the file is plain ASCII.
    std::string text =
        settings_to_json(settings).dump(2, ' ', true, Json::error_handler_t::replace);
#ifdef _WIN32
    std::string crlf;
    // Leaves room for one line break per 16 characters: 1,600 characters reserve 1,700. A text
    // with more breaks just makes the string grow.
    crlf.reserve(text.size() + text.size() / 16);
    for (const char c : text) {
        // Line breaks inside values are already escaped by dump, so a raw newline here is always
        // the end of a line.
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    text = std::move(crlf);
#endif
    return text;
}

// Moves an unusable settings file out of the way, keeping it for the user.
void move_aside(const fs::path& file, const std::string& aside_path) {
    // Named when the file was found unusable; taken meanwhile, the next free name.
    const fs::path target = platform::path_from_utf8(
        exists_quietly(aside_path) ? free_aside_path(utf8_of(file)) : aside_path);
    std::error_code error;
    fs::rename(file, target, error);
    // Throwing here stops the save before the commit, so the unreadable file is not replaced. This
    // is not a FileWriteError, so the handler in write_settings_file lets it through with its own
    // message.
    if (error) {
        throw std::runtime_error("Corvane could not set aside the unreadable settings file \"" +
                                 utf8_of(file) + "\": " + error.message() + ".");
    }
}

[[noreturn]] void throw_save_error(const std::string& path, const std::string& reason) {
    throw FileWriteError(
        path, reason, "Corvane could not save its settings to \"" + path + "\": " + reason + ".");
}

void write_settings_file(const std::string& path, const std::string& text) {
    // Both values are copied under the lock and used after it is released, so state_mutex is not
    // held during the disk work.
    std::optional<std::size_t> fail_after;
    std::optional<std::string> aside_path;
    {
        std::lock_guard lock(state_mutex);
        fail_after = save_failure_after_bytes;
        if (unusable_config && unusable_config->path == path &&
            unusable_config->generation == app_data_generation()) {
            aside_path = unusable_config->aside_path;
        }
    }

    // Written whole to a temporary file beside the target and renamed over it
    // only when every byte is known to have arrived, so a crash or a full
    // disk leaves either the old file or the new one.
    try {
        AtomicFile file(path, AtomicFile::Access::OwnerOnly);
        if (fail_after) {
            // A limit above the text's length still fails: with 500 for a text of 300 bytes, all
            // 300 are written and the throw follows. The commit is not reached.
            file.write(std::string_view(text).substr(0, std::min(*fail_after, text.size())));
            throw FileWriteError(path, "there is not enough space on the disk");
        }
        file.write(text);
        // The order matters. Moving the old file after the write means a full disk leaves it where
        // it was; moving it before the commit keeps it from being replaced. If it has vanished
        // meanwhile, there is nothing to move and the record is simply forgotten.
        if (aside_path) {
            const fs::path target = platform::path_from_utf8(path);
            if (exists_quietly(path)) move_aside(target, *aside_path);
            std::lock_guard lock(state_mutex);
            unusable_config.reset();
        }
        file.commit();
    } catch (const FileWriteError& error) {
        throw_save_error(path, error.reason());
    }
}

}  // namespace

LoadResult load_settings() {
    restrict_app_data();
    // Read before the path, so if the data folder changes during the load, the record made below
    // is already out of date and is ignored.
    const std::uint64_t generation = app_data_generation();
    const std::string path = config_path();
    const fs::path file = platform::path_from_utf8(path);
    std::error_code error;
    const bool present = fs::exists(file, error);
    // exists also returns false when the lookup fails, so the error code tells the cases apart:
    // missing gives a plain new record, while a file that cannot be examined is treated as
    // unusable.
    if (!present && !error) {
        std::lock_guard lock(state_mutex);
        unusable_config.reset();
        return {};
    }
    // Stays as it is only for an exception that is neither an UnusableFile nor a std::exception.
    std::string reason = "the file could not be read";
    try {
        if (error) throw UnusableFile{"the file could not be examined: " + error.message()};
        LoadResult result = settings_from_json(parse_settings_text(read_whole_file(file)));
        std::lock_guard lock(state_mutex);
        // Forgets what an earlier load noted; otherwise the next save would move this readable
        // file aside.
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
    // Chosen now, not at the save, so that the name reported in the result is the one the save
    // tries first.
    const std::string aside_path = free_aside_path(path);
    fresh.unreadable =
        UnreadableSettings{reason, utf8_of(platform::path_from_utf8(aside_path).filename())};
    std::lock_guard lock(state_mutex);
    unusable_config = UnusableConfig{path, aside_path, generation};
    return fresh;
}

void save_settings(Settings& settings) {
    // Taken before normalising, because that changes the shared record, and held until the file is
    // written, so two saves cannot overlap. The folder is created before the write, which puts its
    // temporary file there.
    SettingsLock lock = lock_settings();
    normalize_settings(settings);
    create_app_dir();
    write_settings_file(config_path(), settings_file_text(settings));
}

SettingsLock lock_settings() {
    // Ownership passes to the caller and the lock ends with the returned object, so a call that
    // discards the result holds nothing.
    return SettingsLock(settings_mutex);
}

void set_save_failure_after_bytes_for_tests(std::optional<std::size_t> bytes) {
    std::lock_guard lock(state_mutex);
    // Stays in force for later saves until it is set again, as a save copies it without clearing
    // it.
    save_failure_after_bytes = bytes;
}

}  // namespace corvane::config
