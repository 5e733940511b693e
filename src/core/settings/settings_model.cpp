/*
 * Brings mappings, accounts and whole records into the form the rest of the settings code expects.
 * normalize_settings rebuilds the accounts through make_account_entry, which passes their mappings
 * down to make_source_entry and normalize_drive_path, and then refreshes the top-level copies of
 * the active account. A bad Drive path raises ValueError for a direct caller, but when a list is
 * normalised it is repaired or its mapping dropped. The accounts are the source of truth: changes
 * made only to the top-level copies are overwritten.
 */
#include "core/settings/settings_model.h"

#include <QString>
#include <QUuid>

#include "core/base/paths.h"
#include "core/base/utf8_text.h"

namespace corvane::config {

namespace {

constexpr std::string_view MESSAGE_NO_DRIVE_PATH = "Choose a Google Drive subfolder path.";
constexpr std::string_view MESSAGE_DOT_SEGMENT =
    "Google Drive subfolder paths cannot contain '.' or '..'.";

// The entry for a mapping; an unusable Drive path is rebuilt from the
// folder's name. Nothing when even that fails (a drive root with an unusable
// Drive path): such a mapping has no Drive folder it could go to.
std::optional<SourceEntry> renormalized(const SourceEntry& given) {
    // Left unset when both names are empty, which makes make_source_entry use the folder's name.
    std::optional<std::string_view> drive_path;
    if (!given.drive_path.empty()) {
        drive_path = given.drive_path;
    } else if (!given.drive_name.empty()) {
        drive_path = given.drive_name;
    }
    try {
        return make_source_entry(given.path, drive_path);
    } catch (const ValueError&) {
    }
    // Second attempt, with the folder's own name: for the folder "Photos" and the stored path
    // "../x", the first call throws and this one gives "Photos".
    try {
        return make_source_entry(given.path, paths::last_segment(given.path));
    } catch (const ValueError&) {
        return std::nullopt;
    }
}

}  // namespace

// Trims the segments, drops empty ones and joins the rest with single slashes: "Trips / 2024//"
// becomes "Trips/2024". The fallback replaces only a blank value; "//" is not blank, leaves no
// segment and throws.
std::string normalize_drive_path(std::string_view value, std::string_view fallback) {
    std::string_view chosen = trim_white_space(value);
    if (chosen.empty()) chosen = trim_white_space(fallback);
    std::string out;
    for (const std::string_view segment : paths::drive_path_segments(chosen)) {
        const std::string_view piece = trim_white_space(segment);
        if (piece.empty()) continue;
        if (piece == "." || piece == "..") throw ValueError(std::string(MESSAGE_DOT_SEGMENT));
        if (!out.empty()) out += '/';
        out += piece;
    }
    if (out.empty()) throw ValueError(std::string(MESSAGE_NO_DRIVE_PATH));
    return out;
}

SourceEntry make_source_entry(std::string_view local_path,
                              std::optional<std::string_view> drive_path) {
    SourceEntry entry;
    entry.path = paths::normal_form(local_path);
    const std::string folder_name = paths::last_segment(entry.path);
    const std::string_view given =
        (drive_path && !drive_path->empty()) ? *drive_path : std::string_view(folder_name);
    entry.drive_path = normalize_drive_path(given, folder_name);
    // The name is the last segment of the path: in "Backup/Photos" the slash is at 6, so it is
    // "Photos". A path without a slash is its own name.
    const std::size_t slash = entry.drive_path.rfind('/');
    entry.drive_name =
        slash == std::string::npos ? entry.drive_path : entry.drive_path.substr(slash + 1);
    return entry;
}

// Keeps the order and any duplicates, so the result is shorter only by mappings with no local path
// or no usable Drive path.
std::vector<SourceEntry> normalize_source_entries(const std::vector<SourceEntry>& entries) {
    std::vector<SourceEntry> out;
    for (const auto& given : entries) {
        if (given.path.empty()) continue;
        if (auto entry = renormalized(given)) out.push_back(std::move(*entry));
    }
    return out;
}

AccountSettings make_account_entry(std::string_view label,
                                   std::optional<std::string_view> account_id,
                                   const std::vector<SourceEntry>& source_folders,
                                   std::string_view drive_folder_id,
                                   std::string_view drive_folder_name) {
    AccountSettings account;
    // A given id is kept, so normalising an account again does not change it.
    account.id = (account_id && !account_id->empty()) ? std::string(*account_id) : new_account_id();
    account.label = label.empty() ? std::string(DEFAULT_ACCOUNT_LABEL) : std::string(label);
    account.source_folders = normalize_source_entries(source_folders);
    account.drive_folder_id = std::string(drive_folder_id);
    account.drive_folder_name = std::string(drive_folder_name);
    return account;
}

std::string new_account_id() {
    const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
    // The first 8 characters of a UUID are hex digits, so the id passes valid_account_id and
    // survives a reload.
    return "account-" + uuid.left(8).toStdString();
}

// Can change the record: if no id matches, the first account becomes the active one. The pointer
// refers into settings.accounts and is lost once that vector reallocates.
AccountSettings* active_account(Settings& settings) {
    if (settings.accounts.empty()) return nullptr;
    for (auto& account : settings.accounts) {
        if (account.id == settings.active_account_id) return &account;
    }
    settings.active_account_id = settings.accounts.front().id;
    return &settings.accounts.front();
}

void update_mirrors(Settings& settings) {
    if (const AccountSettings* active = active_account(settings)) {
        settings.source_folders = active->source_folders;
        settings.source_folder =
            active->source_folders.empty() ? std::string() : active->source_folders.front().path;
        settings.drive_folder_id = active->drive_folder_id;
        settings.drive_folder_name = active->drive_folder_name;
    } else {
        settings.source_folders.clear();
        settings.source_folder.clear();
        settings.drive_folder_id.clear();
        settings.drive_folder_name.clear();
    }
}

void normalize_settings(Settings& settings) {
    for (auto& account : settings.accounts) {
        // The new account is complete before it is assigned, so its arguments may refer to the one
        // it replaces.
        account = make_account_entry(account.label, account.id, account.source_folders,
                                     account.drive_folder_id, account.drive_folder_name);
    }
    update_mirrors(settings);
}

}  // namespace corvane::config
