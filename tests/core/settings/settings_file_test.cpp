#include "core/settings/settings_file.h"

#include "core/base/atomic_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "core/install/app_data.h"
#include "platform/environment.h"
#include "platform/utf8_path.h"
#include "support/files.h"
#include "support/small_file_system.h"

namespace corvane::config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using testing::native_separators;
using testing::read_file;
using testing::write_file;

std::string platform_line_endings(std::string text) {
#ifdef _WIN32
    std::string out;
    for (const char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
#else
    return text;
#endif
}

bool is_account_id(const std::string& id) {
    return std::regex_match(id, std::regex("account-[0-9a-f]{8}"));
}

// Points APPDATA at a fresh temporary folder for each test and restores the
// environment afterwards.
class SettingsFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_appdata_ = platform::get_environment_variable("APPDATA");
        saved_home_ = platform::get_environment_variable("HOME");
        saved_data_home_ = platform::get_environment_variable("XDG_DATA_HOME");
        platform::set_environment_variable("XDG_DATA_HOME", std::nullopt);
        std::random_device random;
        root_ = fs::temp_directory_path() /
                ("corvane-config-test-" + std::to_string(random()) + std::to_string(random()));
        fs::create_directories(root_);
        platform::set_environment_variable("APPDATA", platform::path_to_utf8(root_));
        reset_app_paths_for_tests();
        set_save_failure_after_bytes_for_tests(std::nullopt);
    }

    void TearDown() override {
        set_save_failure_after_bytes_for_tests(std::nullopt);
        platform::set_environment_variable("APPDATA", saved_appdata_);
        platform::set_environment_variable("HOME", saved_home_);
        platform::set_environment_variable("XDG_DATA_HOME", saved_data_home_);
        reset_app_paths_for_tests();
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    fs::path dir() const { return root_ / "Corvane"; }
    fs::path settings_file() const { return dir() / "settings.json"; }

    void write_settings(std::string_view text) {
        fs::create_directories(dir());
        write_file(settings_file(), text);
    }

    void write_legacy_token() {
        fs::create_directories(dir());
        write_file(dir() / "token.json", "{}");
    }

    std::vector<fs::path> files_in_dir() const {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(dir())) files.push_back(entry.path());
        return files;
    }

    fs::path root_;
    std::optional<std::string> saved_appdata_;
    std::optional<std::string> saved_home_;
    std::optional<std::string> saved_data_home_;
};

// ---------------------------------------------------------------------------
// Loading: input file -> record

struct LoadCase {
    std::string name;
    std::string file;
    bool legacy_token = false;
    std::function<void(const LoadResult&)> check;
};

void PrintTo(const LoadCase& c, std::ostream* out) {
    *out << c.name;
}

class LoadCases : public SettingsFileTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadCases, Loads) {
    const LoadCase& c = GetParam();
    write_settings(c.file);
    if (c.legacy_token) write_legacy_token();
    const LoadResult result = load_settings();
    c.check(result);
    // Loading never touches the file.
    EXPECT_EQ(read_file(settings_file()), c.file);
}

const Settings kNew{};

void expect_new_record(const LoadResult& r) {
    EXPECT_EQ(r.settings, kNew);
    EXPECT_FALSE(r.settings.continuous_sync_defaults_applied);
    EXPECT_FALSE(r.migrated);
}

const std::vector<LoadCase> kLoadCases = {
    {"EmptyObjectUsesTheLoadedFileDefaults", "{}", false,
     [](const LoadResult& r) {
         EXPECT_TRUE(r.settings.accounts.empty());
         EXPECT_FALSE(r.settings.monitoring_enabled);
         EXPECT_TRUE(r.settings.sync_existing_on_start);
         EXPECT_FALSE(r.settings.quiet_start);
         EXPECT_TRUE(r.settings.continuous_sync_defaults_applied);
         EXPECT_TRUE(r.settings.auto_check_updates);
         EXPECT_FALSE(r.migrated);
     }},
    {"BooleansByTruthiness",
     R"({"monitoring_enabled": "yes", "sync_existing_on_start": null, "quiet_start": [0],
         "continuous_sync_defaults_applied": 0, "auto_check_updates": {}})",
     false,
     [](const LoadResult& r) {
         EXPECT_TRUE(r.settings.monitoring_enabled);
         EXPECT_FALSE(r.settings.sync_existing_on_start);
         EXPECT_TRUE(r.settings.quiet_start);
         EXPECT_FALSE(r.settings.continuous_sync_defaults_applied);
         EXPECT_FALSE(r.settings.auto_check_updates);
     }},
    {"MoreFalseValues",
     R"({"monitoring_enabled": 0.0, "sync_existing_on_start": "", "quiet_start": false,
         "auto_check_updates": []})",
     false,
     [](const LoadResult& r) {
         EXPECT_FALSE(r.settings.monitoring_enabled);
         EXPECT_FALSE(r.settings.sync_existing_on_start);
         EXPECT_FALSE(r.settings.quiet_start);
         EXPECT_FALSE(r.settings.auto_check_updates);
         EXPECT_TRUE(r.settings.continuous_sync_defaults_applied);
     }},
    {"TextFieldsTakeTheTextFormOfOtherValues",
     R"({"google_project_number": 123456789012, "picker_api_key": 2.5,
         "last_update_check_utc": true, "active_account_id": 0})",
     false,
     [](const LoadResult& r) {
         EXPECT_EQ(r.settings.google_project_number, "123456789012");
         EXPECT_EQ(r.settings.picker_api_key, "2.5");
         EXPECT_EQ(r.settings.last_update_check_utc, "true");
         EXPECT_EQ(r.settings.active_account_id, "");
     }},
    {"EmptyTextValues",
     R"({"google_project_number": null, "picker_api_key": false, "last_update_check_utc": "",
         "active_account_id": ["a"]})",
     false,
     [](const LoadResult& r) {
         EXPECT_EQ(r.settings.google_project_number, "");
         EXPECT_EQ(r.settings.picker_api_key, "");
         EXPECT_EQ(r.settings.last_update_check_utc, "");
         EXPECT_EQ(r.settings.active_account_id, R"(["a"])");
     }},
    {"NonObjectAccountsKeepTheirPosition",
     R"({"accounts": [{"id": "account-00000001", "label": "a@example.com"}, 7,
                      {"id": "account-00000003"}, {"id": "account-00000004", "label": ""}]})",
     false,
     [](const LoadResult& r) {
         ASSERT_EQ(r.settings.accounts.size(), 3u);
         EXPECT_EQ(r.settings.accounts[0].label, "a@example.com");
         EXPECT_EQ(r.settings.accounts[1].label, "Google account 3");
         EXPECT_EQ(r.settings.accounts[2].label, "Google account 4");
         EXPECT_EQ(r.settings.active_account_id, "account-00000001");
         EXPECT_FALSE(r.migrated);
     }},
    {"MissingAndUnsafeIdsAreReplaced",
     R"({"accounts": [{"label": "a"}, {"id": "../../evil", "label": "b"}, {"id": 5},
                      {"id": "Account_OK-1"}, {"id": "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"}]})",
     false,
     [](const LoadResult& r) {
         ASSERT_EQ(r.settings.accounts.size(), 5u);
         EXPECT_TRUE(is_account_id(r.settings.accounts[0].id));
         EXPECT_TRUE(is_account_id(r.settings.accounts[1].id));
         EXPECT_EQ(r.settings.accounts[2].id, "5");
         EXPECT_EQ(r.settings.accounts[3].id, "Account_OK-1");
         EXPECT_TRUE(is_account_id(r.settings.accounts[4].id)) << "65 characters";
     }},
    {"StoredDrivePathsAreRepaired",
     R"({"accounts": [{"id": "account-00000001", "drive_folder_id": "dest", "source_folders": [
          {"path": "/data/Photos", "drive_path": "../up", "drive_name": "up"},
          {"path": "/data/Docs", "drive_name": " Papers "},
          {"path": "/data/Music/", "drive_path": " a \\ b//c "},
          {"path": "/data/Video", "drive_path": "", "drive_name": null},
          {"path": "/data/Nums", "drive_path": 42},
          {"drive_path": "no path"}, {"path": "", "drive_path": "empty"}, {"path": null}, 3,
          {"path": "/", "drive_path": ".."}]}]})",
     false,
     [](const LoadResult& r) {
         ASSERT_EQ(r.settings.accounts.size(), 1u);
         EXPECT_EQ(
             r.settings.accounts[0].source_folders,
             (std::vector<SourceEntry>{{native_separators("/data/Photos"), "Photos", "Photos"},
                                       {native_separators("/data/Docs"), "Papers", "Papers"},
                                       {native_separators("/data/Music"), "a/b/c", "c"},
                                       {native_separators("/data/Video"), "Video", "Video"},
                                       {native_separators("/data/Nums"), "42", "42"}}));
         EXPECT_EQ(r.settings.source_folders, r.settings.accounts[0].source_folders);
         EXPECT_EQ(r.settings.source_folder, native_separators("/data/Photos"));
         EXPECT_EQ(r.settings.drive_folder_id, "dest");
     }},
    {"SourceListsThatHoldNoEntries",
     R"({"accounts": [{"id": "account-00000001", "source_folders": "text"},
                      {"id": "account-00000002", "source_folders": {"path": "/x"}},
                      {"id": "account-00000003", "source_folders": false},
                      {"id": "account-00000004", "source_folders": 0},
                      {"id": "account-00000005", "source_folders": null}]})",
     false,
     [](const LoadResult& r) {
         ASSERT_EQ(r.settings.accounts.size(), 5u);
         for (const auto& account : r.settings.accounts) {
             EXPECT_TRUE(account.source_folders.empty()) << account.id;
         }
     }},
    {"ActiveAccountSelectsTheMirrors",
     R"({"accounts": [{"id": "account-00000001", "source_folders": [{"path": "/a"}]},
                      {"id": "account-00000002", "drive_folder_id": "d2", "drive_folder_name": "N2",
                       "source_folders": [{"path": "/b"}, {"path": "/c"}]}],
         "active_account_id": "account-00000002", "source_folder": "/stale",
         "drive_folder_id": "stale"})",
     false,
     [](const LoadResult& r) {
         EXPECT_EQ(r.settings.active_account_id, "account-00000002");
         EXPECT_EQ(r.settings.source_folder, native_separators("/b"));
         EXPECT_EQ(r.settings.source_folders, r.settings.accounts[1].source_folders);
         EXPECT_EQ(r.settings.drive_folder_id, "d2");
         EXPECT_EQ(r.settings.drive_folder_name, "N2");
     }},
    {"UnknownActiveIdSelectsTheFirstAccount",
     R"({"accounts": [{"id": "account-00000001", "drive_folder_id": "d1"}],
         "active_account_id": "account-gone"})",
     false,
     [](const LoadResult& r) {
         EXPECT_EQ(r.settings.active_account_id, "account-00000001");
         EXPECT_EQ(r.settings.drive_folder_id, "d1");
         EXPECT_EQ(r.settings.source_folder, "");
     }},
    {"LegacySingleAccountMigrates",
     R"({"source_folder": "  /home/me/Photos/ ", "drive_folder_id": "legacy-id",
         "drive_folder_name": " My Backup ", "monitoring_enabled": true})",
     false,
     [](const LoadResult& r) {
         EXPECT_TRUE(r.migrated);
         ASSERT_EQ(r.settings.accounts.size(), 1u);
         const AccountSettings& a = r.settings.accounts[0];
         EXPECT_EQ(a.label, "Saved Google account");
         EXPECT_TRUE(is_account_id(a.id));
         EXPECT_EQ(a.source_folders,
                   (std::vector<SourceEntry>{
                       {native_separators("/home/me/Photos"), "Photos", "Photos"}}));
         EXPECT_EQ(a.drive_folder_id, "legacy-id");
         EXPECT_EQ(a.drive_folder_name, " My Backup ");
         EXPECT_EQ(r.settings.active_account_id, a.id);
         EXPECT_EQ(r.settings.source_folder, native_separators("/home/me/Photos"));
         EXPECT_EQ(r.settings.source_folders, a.source_folders);
         EXPECT_EQ(r.settings.drive_folder_id, "legacy-id");
         EXPECT_TRUE(r.settings.monitoring_enabled);
     }},
    {"LegacyListWinsOverTheSingleFolder",
     R"({"source_folders": [{"path": "/a", "drive_path": "X"}, {"path": "/b"}],
         "source_folder": "/ignored"})",
     false,
     [](const LoadResult& r) {
         EXPECT_TRUE(r.migrated);
         ASSERT_EQ(r.settings.accounts.size(), 1u);
         EXPECT_EQ(r.settings.accounts[0].source_folders,
                   (std::vector<SourceEntry>{{native_separators("/a"), "X", "X"},
                                             {native_separators("/b"), "b", "b"}}));
     }},
    {"EmptyLegacyListIgnoresTheSingleFolder",
     R"({"source_folders": [], "source_folder": "/ignored", "drive_folder_id": "  "})", false,
     [](const LoadResult& r) {
         EXPECT_FALSE(r.migrated);
         EXPECT_TRUE(r.settings.accounts.empty());
     }},
    {"LeftoverTokenAloneMigrates", "{}", true,
     [](const LoadResult& r) {
         EXPECT_TRUE(r.migrated);
         ASSERT_EQ(r.settings.accounts.size(), 1u);
         EXPECT_EQ(r.settings.accounts[0].label, "Saved Google account");
         EXPECT_TRUE(r.settings.accounts[0].source_folders.empty());
         EXPECT_EQ(r.settings.accounts[0].drive_folder_id, "");
     }},
    {"EmptyAccountsListWithTokenMigrates", R"({"accounts": []})", true,
     [](const LoadResult& r) {
         EXPECT_TRUE(r.migrated);
         ASSERT_EQ(r.settings.accounts.size(), 1u);
         EXPECT_EQ(r.settings.accounts[0].label, "Saved Google account");
     }},
    {"OnlyNonObjectAccountsMigrate", R"({"accounts": [1, "x"], "drive_folder_id": "d"})", false,
     [](const LoadResult& r) {
         EXPECT_TRUE(r.migrated);
         ASSERT_EQ(r.settings.accounts.size(), 1u);
         EXPECT_EQ(r.settings.accounts[0].drive_folder_id, "d");
     }},
    {"AnAccountObjectNeverMigrates",
     R"({"accounts": [{"id": "account-00000001"}], "source_folder": "/old",
         "drive_folder_id": "old"})",
     true,
     [](const LoadResult& r) {
         EXPECT_FALSE(r.migrated);
         ASSERT_EQ(r.settings.accounts.size(), 1u);
         EXPECT_EQ(r.settings.accounts[0].label, "Google account 1");
         EXPECT_EQ(r.settings.source_folder, "");
     }},
    {"WindowsLineEndingsAndUnknownKeys",
     "{\r\n  \"future_key\": {\"a\": 1},\r\n  \"quiet_start\": true\r\n}", false,
     [](const LoadResult& r) { EXPECT_TRUE(r.settings.quiet_start); }},
    {"NonAsciiEscapesAndRawUtf8",
     R"({"accounts": [{"id": "account-00000001", "label": "Zo\u00eb \ud83d\ude00",
                       "source_folders": [{"path": "/data/Fotos ü"}]}]})",
     false,
     [](const LoadResult& r) {
         ASSERT_EQ(r.settings.accounts.size(), 1u);
         EXPECT_EQ(r.settings.accounts[0].label, "Zoë 😀");
         EXPECT_EQ(r.settings.accounts[0].source_folders[0].drive_name, "Fotos ü");
     }},
    // Files that give a new record.
    {"ByteOrderMark", "\xEF\xBB\xBF{\"quiet_start\": true}", false, expect_new_record},
    {"InvalidUtf8", "{\"picker_api_key\": \"\xC3\x28\"}", false, expect_new_record},
    {"InvalidUtf8OutsideStrings", "{\"quiet_start\": true}\xFF", false, expect_new_record},
    {"Truncated", R"({"accounts": [{"id": "account-00000001", "label": "a)", false,
     expect_new_record},
    {"Empty", "", false, expect_new_record},
    {"NotJson", "quiet_start = true", false, expect_new_record},
    {"TopLevelArray", "[{\"quiet_start\": true}]", false, expect_new_record},
    {"TopLevelText", "\"settings\"", false, expect_new_record},
    {"AccountSourcesNumber", R"({"accounts": [{"id": "account-00000001", "source_folders": 3}]})",
     false, expect_new_record},
    {"AccountSourcesTrue", R"({"accounts": [{"id": "account-00000001", "source_folders": true}]})",
     false, expect_new_record},
    {"TopLevelSourcesNumber", R"({"accounts": [{"id": "account-00000001"}], "source_folders": -1})",
     false, expect_new_record},
    {"PathNotText",
     R"({"accounts": [{"id": "account-00000001", "source_folders": [{"path": 5}]}]})", false,
     expect_new_record},
    {"PathEmptyArrayIsNotEmpty",
     R"({"accounts": [{"id": "account-00000001", "source_folders": [{"path": []}]}]})", false,
     expect_new_record},
    {"TopLevelPathNotText", R"({"source_folders": [{"path": {"a": 1}}]})", false,
     expect_new_record},
    // Reading this value as text would recurse once per level.
    {"DeeplyNestedValue",
     "{\"picker_api_key\": " + std::string(200000, '[') + std::string(200000, ']') + "}", false,
     expect_new_record},
};

INSTANTIATE_TEST_SUITE_P(Files, LoadCases, ::testing::ValuesIn(kLoadCases),
                         [](const auto& info) { return info.param.name; });

TEST_F(SettingsFileTest, NoFileGivesANewRecord) {
    const LoadResult result = load_settings();
    expect_new_record(result);
    EXPECT_TRUE(result.settings.sync_existing_on_start);
    EXPECT_TRUE(result.settings.auto_check_updates);
    EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(SettingsFileTest, UnreadableFileGivesANewRecord) {
    fs::create_directories(settings_file());  // a folder where the file should be
    expect_new_record(load_settings());
}

TEST_F(SettingsFileTest, AccountWithoutIdGetsANewIdAtEveryLoadUntilSaved) {
    write_settings(R"({"accounts": [{"label": "a"}]})");
    const std::string first = load_settings().settings.accounts.at(0).id;
    EXPECT_NE(load_settings().settings.accounts.at(0).id, first);
    LoadResult loaded = load_settings();
    save_settings(loaded.settings);
    EXPECT_EQ(load_settings().settings.accounts.at(0).id, loaded.settings.accounts[0].id);
}

// ---------------------------------------------------------------------------
// Saving

Settings golden_record() {
    Settings s;
    AccountSettings first;
    first.id = "account-1a2b3c4d";
    first.label = "Jürgen 😀";
    first.source_folders = {{native_separators("/data/Fotos"), "Backup/Fotos", "Fotos"},
                            {native_separators("/data/Notizen ä"), "Notizen ä", "Notizen ä"}};
    first.drive_folder_id = "1AbC";
    first.drive_folder_name = "Mein Laufwerk";
    AccountSettings second;
    second.id = "account-5e6f7a8b";
    second.label = "second@example.com";
    s.accounts = {first, second};
    s.active_account_id = "account-1a2b3c4d";
    s.monitoring_enabled = true;
    s.sync_existing_on_start = false;
    s.quiet_start = true;
    s.continuous_sync_defaults_applied = true;
    s.auto_check_updates = false;
    s.last_update_check_utc = "2026-12-20T08:15:30.123456+00:00";
    s.google_project_number = "123456789012";
    return s;
}

// The saved layout, with the folders as this system writes them.
std::string golden_text() {
    std::string text = read_file(fs::path(CORVANE_CONFIG_FIXTURES) / "golden_settings.json");
#ifdef _WIN32
    text = std::regex_replace(text, std::regex("\"/data/"), "\"\\\\data\\\\");
#endif
    return platform_line_endings(text);
}

TEST_F(SettingsFileTest, SaveWritesTheExactLayout) {
    Settings settings = golden_record();
    save_settings(settings);
    const std::string text = read_file(settings_file());
    EXPECT_EQ(text, golden_text());
    for (const char c : text) ASSERT_LT(static_cast<unsigned char>(c), 0x80) << "not ASCII";
    // The mirrors were recomputed in the record too.
    EXPECT_EQ(settings.source_folder, native_separators("/data/Fotos"));
    EXPECT_EQ(settings.drive_folder_name, "Mein Laufwerk");
}

TEST_F(SettingsFileTest, RoundTripKeepsTheRecordAndTheBytes) {
    write_settings(golden_text());
    LoadResult loaded = load_settings();
    EXPECT_FALSE(loaded.migrated);
    Settings expected = golden_record();
    active_account(expected);
    expected.source_folder = native_separators("/data/Fotos");
    expected.source_folders = expected.accounts[0].source_folders;
    expected.drive_folder_id = "1AbC";
    expected.drive_folder_name = "Mein Laufwerk";
    EXPECT_EQ(loaded.settings, expected);

    save_settings(loaded.settings);
    EXPECT_EQ(read_file(settings_file()), golden_text());
    EXPECT_EQ(load_settings().settings, expected);
}

TEST_F(SettingsFileTest, SaveNormalisesAndDropsUnknownKeys) {
    write_settings(R"({"future_key": 1, "accounts": [{"id": "account-00000001",
        "source_folders": [{"path": "/x//y/", "drive_path": "a\\b"}]}]})");
    Settings settings = load_settings().settings;
    settings.accounts.push_back(AccountSettings{"", "", {{"", "x", "x"}, {"/z", "", ""}}, "", ""});
    save_settings(settings);

    const std::string text = read_file(settings_file());
    EXPECT_THAT(text, ::testing::Not(HasSubstr("future_key")));
    ASSERT_EQ(settings.accounts.size(), 2u);
    EXPECT_TRUE(is_account_id(settings.accounts[1].id));
    EXPECT_EQ(settings.accounts[1].label, "Google account");
    EXPECT_EQ(settings.accounts[1].source_folders,
              (std::vector<SourceEntry>{{native_separators("/z"), "z", "z"}}));
    EXPECT_EQ(settings.accounts[0].source_folders,
              (std::vector<SourceEntry>{{native_separators("/x/y"), "a/b", "b"}}));
    EXPECT_EQ(load_settings().settings, settings);
}

TEST_F(SettingsFileTest, SaveWithoutAccountsKeepsTheActiveIdAndEmptiesTheMirrors) {
    Settings settings;
    settings.active_account_id = "account-gone0000";
    settings.source_folder = "/stale";
    settings.source_folders = {{"/stale", "s", "s"}};
    settings.drive_folder_id = "stale";
    save_settings(settings);
    EXPECT_EQ(settings.active_account_id, "account-gone0000");
    EXPECT_EQ(settings.source_folder, "");
    EXPECT_TRUE(settings.source_folders.empty());
    const std::string text = read_file(settings_file());
    EXPECT_THAT(text, HasSubstr("\"active_account_id\": \"account-gone0000\""));
    EXPECT_THAT(text, HasSubstr("\"accounts\": [],"));
    EXPECT_THAT(text, HasSubstr("\"source_folders\": [],"));
    EXPECT_EQ(text.back(), '}');
}

TEST_F(SettingsFileTest, InterruptedSaveLeavesThePreviousFile) {
    Settings settings = golden_record();
    save_settings(settings);
    const std::string before = read_file(settings_file());

    settings.accounts[0].label = "changed";
    set_save_failure_after_bytes_for_tests(40);
    try {
        save_settings(settings);
        FAIL() << "the save did not fail";
    } catch (const std::runtime_error& error) {
        EXPECT_THAT(error.what(), HasSubstr(platform::path_to_utf8(settings_file())));
        EXPECT_THAT(std::string(error.what()), ::testing::EndsWith("."));
    }
    EXPECT_EQ(read_file(settings_file()), before);
    EXPECT_EQ(files_in_dir(), std::vector<fs::path>{settings_file()}) << "a temporary file remains";

    set_save_failure_after_bytes_for_tests(std::nullopt);
    save_settings(settings);
    EXPECT_EQ(load_settings().settings.accounts[0].label, "changed");
}

// The data folder on a file system with no room left: the save fails with
// the system's reason and the settings file keeps every account.
TEST_F(SettingsFileTest, AFullDiskFailsTheSaveAndKeepsTheSettingsFile) {
    CORVANE_SMALL_FILE_SYSTEM_OR_SKIP(disk, 256 * 1024);
    platform::set_environment_variable("APPDATA", platform::path_to_utf8(disk->path()));
    reset_app_paths_for_tests();
    Settings settings = golden_record();
    save_settings(settings);
    const fs::path file = disk->path() / "Corvane" / "settings.json";
    const std::string before = read_file(file);

    disk->fill();
    settings.monitoring_enabled = !settings.monitoring_enabled;
    try {
        save_settings(settings);
        FAIL() << "the save did not fail";
    } catch (const FileWriteError& error) {
        EXPECT_EQ(error.reason(), "No space left on device");
        EXPECT_EQ(std::string(error.what()), "Corvane could not save its settings to \"" +
                                                 platform::path_to_utf8(file) +
                                                 "\": No space left on device.");
    }
    EXPECT_EQ(read_file(file), before);
    EXPECT_EQ(load_settings().settings.accounts.size(), golden_record().accounts.size());
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()),
              1);
}

TEST_F(SettingsFileTest, SaveIntoAnUncreatableFolderFailsReadably) {
    write_file(root_ / "Corvane", "a file where the folder should be");
    Settings settings;
    EXPECT_THROW(save_settings(settings), std::runtime_error);
    EXPECT_EQ(read_file(root_ / "Corvane"), "a file where the folder should be");
}

TEST_F(SettingsFileTest, UnusableFileIsMovedAsideByTheFirstSave) {
    const std::string damaged = R"({"accounts": [{"id": "account-00000001", "label": "me")";
    write_settings(damaged);
    LoadResult loaded = load_settings();
    expect_new_record(loaded);
    EXPECT_EQ(read_file(settings_file()), damaged);

    save_settings(loaded.settings);
    save_settings(loaded.settings);
    std::vector<fs::path> aside;
    for (const auto& file : files_in_dir()) {
        if (file != settings_file()) aside.push_back(file);
    }
    ASSERT_EQ(aside.size(), 1u) << "only the first save moves the file";
    EXPECT_TRUE(std::regex_match(aside[0].filename().string(),
                                 std::regex(R"(settings\.json\.unreadable-\d{8}-\d{6})")))
        << aside[0];
    EXPECT_EQ(read_file(aside[0]), damaged);
    EXPECT_EQ(load_settings().settings, loaded.settings);
}

// Each unusable file says why, and the first save keeps it under the name
// that the load announced.
TEST_F(SettingsFileTest, UnusableFilesSayWhyAndWhereTheyAreKept) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"accounts": [{"id": "account-00000001")", "the file ends too early"},
        {"", "the file is empty"},
        {"\xEF\xBB\xBF{}", "the file begins with a byte-order mark"},
        {"[{}]", "the file holds an array, not a JSON object"},
        {"{\"a\": " + std::string(300, '[') + std::string(300, ']') + "}",
         "the file nests more than 256 levels deep"},
        {R"({"accounts": [{"source_folders": [{"path": 7}]}]})",
         "a folder mapping's path is a number, not a text"},
        {"{\"label\": \"\xC3\x28\"}", "the file is not valid UTF-8 text"},
        {"{\"quiet_start\": tru}", "the file is not valid JSON (at byte 20)"},
    };
    for (const auto& [text, reason] : cases) {
        SCOPED_TRACE(reason);
        write_settings(text);
        LoadResult loaded = load_settings();
        expect_new_record(loaded);
        ASSERT_TRUE(loaded.unreadable);
        EXPECT_EQ(loaded.unreadable->reason, reason);
        EXPECT_TRUE(
            std::regex_match(loaded.unreadable->aside_name,
                             std::regex(R"(settings\.json\.unreadable-\d{8}-\d{6}(-\d+)?)")));
        save_settings(loaded.settings);
        EXPECT_EQ(read_file(dir() / loaded.unreadable->aside_name), text);
        EXPECT_FALSE(load_settings().unreadable);
    }
}

TEST_F(SettingsFileTest, GoodFileIsNotMovedAside) {
    write_settings("{}");
    Settings settings = load_settings().settings;
    save_settings(settings);
    EXPECT_EQ(files_in_dir(), std::vector<fs::path>{settings_file()});
}

// ---------------------------------------------------------------------------
// Concurrency

TEST_F(SettingsFileTest, ConcurrentSavesNeverInterleave) {
    Settings shared = golden_record();
    auto worker = [&](bool flag) {
        for (int i = 0; i < 20; ++i) {
            SettingsLock lock = lock_settings();
            shared.monitoring_enabled = flag;
            save_settings(shared);
        }
    };
    std::thread a(worker, true);
    std::thread b(worker, false);
    a.join();
    b.join();
    Settings loaded = load_settings().settings;
    EXPECT_EQ(loaded, shared);
    EXPECT_EQ(files_in_dir(), std::vector<fs::path>{settings_file()});
}

}  // namespace
}  // namespace corvane::config
