#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

#include "core/settings/settings_model.h"

// The settings file (config_path()): a tolerant reader and an all-or-nothing
// writer, and the lock that serialises saves.
namespace corvane::config {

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

// Reads config_path(). Never fails: a missing or unusable file gives a new
// record. The file is not changed; an unusable one is moved aside as
// "settings.json.unreadable-YYYYmmdd-HHMMSS" by the first save that follows
// (the name and the reason are in `unreadable`).
LoadResult load_settings();

// Normalises the record in place (normalize_settings) and replaces
// config_path() whole through a temporary file, so that a failure leaves the
// previous file. Throws std::runtime_error with a readable message; a file
// that could not be written throws FileWriteError, which carries the reason.
void save_settings(Settings& settings);

// The settings lock: hold it around every access to the shared Settings record
// from a thread other than its owner, and around GUI-thread changes that can
// run meanwhile. It is recursive; save_settings takes it too, so a caller may
// hold it across a change and the save that follows.
using SettingsLock = std::unique_lock<std::recursive_mutex>;
SettingsLock lock_settings();

// Test seam: with a value, the next saves write that many bytes and then fail
// as a full disk would; nullopt restores normal writing.
void set_save_failure_after_bytes_for_tests(std::optional<std::size_t> bytes);

}  // namespace corvane::config
