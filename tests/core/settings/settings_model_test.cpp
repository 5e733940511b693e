/*
 * Checks how loosely typed settings input becomes its stored form: drive paths, source folder
 * entries, account entries, generated account ids and the choice of the active account. The
 * results nest, since a source entry holds a normalized drive path and an account entry holds
 * repaired source entries. Refused input shows up as ValueError, while an account entry drops or
 * repairs bad folders instead. Expected local paths go through native_separators, so the same
 * literals serve on each platform.
 */
#include "core/settings/settings_model.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "support/files.h"

namespace corvane::config {
namespace {

using testing::native_separators;

// regex_match has to cover the whole string, so a ninth digit or an upper-case letter fails just
// as a wrong prefix does.
bool is_account_id(const std::string& id) {
    return std::regex_match(id, std::regex("account-[0-9a-f]{8}"));
}

TEST(NormalizeDrivePath, Normalises) {
    // Both slashes separate, each part is trimmed and empty parts drop out, which leaves Backup,
    // Photos 2024 and x.
    EXPECT_EQ(normalize_drive_path(" \\ Backup \\\\ Photos 2024 // x/ "), "Backup/Photos 2024/x");
    EXPECT_EQ(normalize_drive_path("Fotos"), "Fotos");
    EXPECT_EQ(normalize_drive_path("  ", " Fallback "), "Fallback");
    EXPECT_EQ(normalize_drive_path("", "a\\b"), "a/b");
    // Only a part that is exactly '.' or '..' is refused, so names that merely start with dots
    // pass.
    EXPECT_EQ(normalize_drive_path("CaSe/..x/.y"), "CaSe/..x/.y");
    // Unicode white space is trimmed too, inner spaces are kept.
    EXPECT_EQ(normalize_drive_path("\u3000Mein  Ordner\u00a0"), "Mein  Ordner");
}

TEST(NormalizeDrivePath, Fails) {
    const std::string choose = "Choose a Google Drive subfolder path.";
    const std::string dots = "Google Drive subfolder paths cannot contain '.' or '..'.";
    // The fallback stands in for a blank value only: "///" is not blank, so it is an error even
    // with a usable fallback. Dots are looked for after trimming, which is why "a/ .. /b" is
    // caught.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"", "   ", choose},     {"", "", choose},     {"///", "Fallback", choose},
        {" \\ / ", "x", choose}, {"a/../b", "", dots}, {".", "x", dots},
        {"a/ .. /b", "", dots},  {"", "./x", dots},
    };
    for (const auto& [value, fallback, message] : cases) {
        try {
            normalize_drive_path(value, fallback);
            ADD_FAILURE() << "no error for '" << value << "'";
        } catch (const ValueError& error) {
            EXPECT_EQ(error.what(), message) << value;
        }
    }
}

TEST(MakeSourceEntry, NormalisesPathAndDrivePath) {
    EXPECT_EQ(make_source_entry("/data//Photos/./"),
              (SourceEntry{native_separators("/data/Photos"), "Photos", "Photos"}));
    EXPECT_EQ(make_source_entry("/data/Photos", "  "),
              (SourceEntry{native_separators("/data/Photos"), "Photos", "Photos"}));
    EXPECT_EQ(make_source_entry("/data/Photos", " Backup\\ 2024 /Pics "),
              (SourceEntry{native_separators("/data/Photos"), "Backup/2024/Pics", "Pics"}));
    // The '..' stays in the local path, unlike the doubled separator and the '.' in the first
    // case.
    EXPECT_EQ(make_source_entry("/data/x/../Photos", "P"),
              (SourceEntry{native_separators("/data/x/../Photos"), "P", "P"}));
    // "//" is not blank, so the folder name does not step in. Without a drive path, "/" has no
    // last name to use and "/data/.." ends in a refused one.
    EXPECT_THROW(make_source_entry("/data/Photos", "//"), ValueError);
    EXPECT_THROW(make_source_entry("/", std::nullopt), ValueError);
    EXPECT_THROW(make_source_entry("/data/..", std::nullopt), ValueError);
}

TEST(MakeAccountEntry, FillsDefaultsAndRepairsEntries) {
    // One entry per repair: an invalid drive path gives way to the folder name A, an entry without
    // a local path is dropped, a blank drive path takes the entry's name, and with both blank the
    // folder name C is used.
    const AccountSettings account = make_account_entry("", std::nullopt,
                                                       {{"/data/A", "../x", "x"},
                                                        {"", "Lost", "Lost"},
                                                        {"/data/B", "", "Named"},
                                                        {"/data/C/", "", ""}},
                                                       "folder-id", "Folder");
    EXPECT_TRUE(is_account_id(account.id)) << account.id;
    EXPECT_EQ(account.label, "Google account");
    EXPECT_EQ(account.source_folders,
              (std::vector<SourceEntry>{{native_separators("/data/A"), "A", "A"},
                                        {native_separators("/data/B"), "Named", "Named"},
                                        {native_separators("/data/C"), "C", "C"}}));
    EXPECT_EQ(account.drive_folder_id, "folder-id");
    EXPECT_EQ(account.drive_folder_name, "Folder");
    EXPECT_EQ(make_account_entry("me@example.com", "account-12345678").id, "account-12345678");
}

TEST(NewAccountId, IsRandomAndWellFormed) {
    const std::string a = new_account_id();
    const std::string b = new_account_id();
    EXPECT_TRUE(is_account_id(a)) << a;
    EXPECT_TRUE(is_account_id(b)) << b;
    EXPECT_NE(a, b);
}

TEST(ActiveAccount, PicksTheNamedOrTheFirstAccount) {
    Settings settings;
    settings.active_account_id = "keep-me";
    // Without accounts there is nothing to fall back to, so the stored id is left alone.
    EXPECT_EQ(active_account(settings), nullptr);
    EXPECT_EQ(settings.active_account_id, "keep-me");

    settings.accounts = {make_account_entry("a", "account-aaaaaaaa"),
                         make_account_entry("b", "account-bbbbbbbb")};
    settings.active_account_id = "account-bbbbbbbb";
    // The result points into settings.accounts, so it is compared by address and ends with any
    // reallocation of that vector.
    EXPECT_EQ(active_account(settings), &settings.accounts[1]);
    settings.active_account_id = "account-gone0000";
    // An id that matches no account selects the first one and is also overwritten in the settings,
    // so this call can change its argument.
    EXPECT_EQ(active_account(settings), &settings.accounts[0]);
    EXPECT_EQ(settings.active_account_id, "account-aaaaaaaa");
}

}  // namespace
}  // namespace corvane::config
