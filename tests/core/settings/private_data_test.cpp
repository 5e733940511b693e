// The application data must stay unreadable for other local users: its
// folders 0700 and its files 0600, whether the program creates them or finds
// them left looser by an earlier build.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>

#include "core/google/token_store.h"
#include "core/settings/config.h"
#include "core/sync/database.h"
#include "platform/environment.h"
#include "support/environment.h"
#include "support/files.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

using testing::ScopedVariable;
using testing::TemporaryFolder;
using testing::write_file;

unsigned mode_of(const fs::path& path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) return 0xFFFF;
    return info.st_mode & 07777;
}

class PrivateDataTest : public ::testing::Test {
protected:
    // Without a umask, anything created without an explicit mode shows as 0666 or 0777.
    void SetUp() override {
        saved_umask_ = umask(0);
        config::reset_app_paths_for_tests();
    }
    void TearDown() override {
        umask(saved_umask_);
        config::reset_app_paths_for_tests();
    }

    fs::path dir() const { return root.path() / "appdata" / "Corvane"; }

    Credentials credentials() const {
        Credentials c;
        c.token = "access";
        c.refresh_token = "refresh";
        c.client_id = "1-client";
        c.scopes = {"scope"};
        return c;
    }

    TemporaryFolder root;
    ScopedVariable appdata{"APPDATA", (root.path() / "appdata").string()};
    ScopedVariable keys{"XDG_DATA_HOME", (root.path() / "keys").string()};

private:
    mode_t saved_umask_ = 0;
};

TEST_F(PrivateDataTest, AFirstStartCreatesEverythingPrivate) {
    config::Settings settings;
    config::save_settings(settings);
    SyncDatabase database(config::database_path(), "");
    database.enqueue("account-00000001", "/data/a.txt", 1.0);
    write_token_file(config::token_path_for("account-00000001"), credentials());

    const std::pair<fs::path, unsigned> expected[] = {
        {dir(), 0700},
        {dir() / "tokens", 0700},
        {dir() / "settings.json", 0600},
        {dir() / "sync.sqlite3", 0600},
        {dir() / "sync.sqlite3-wal", 0600},
        {dir() / "sync.sqlite3-shm", 0600},
        {dir() / "tokens" / "account-00000001.json", 0600},
    };
    for (const auto& [path, mode] : expected) {
        EXPECT_EQ(mode_of(path), mode) << path;
    }
    // A second save replaces the file and keeps it private.
    config::save_settings(settings);
    EXPECT_EQ(mode_of(dir() / "settings.json"), 0600u);
}

TEST_F(PrivateDataTest, AStartTightensWhatAnEarlierBuildLeftOpen) {
    fs::create_directories(dir() / "tokens");
    const std::string files[] = {
        "settings.json", "sync.sqlite3",          "sync.sqlite3-wal", "sync.sqlite3-shm",
        "activity.log",  "activity-previous.log", "token.json",       "tokens/account-1.json"};
    for (const auto& name : files) {
        write_file(dir() / name, name == "settings.json" ? "{}" : "");
        fs::permissions(dir() / name, fs::perms(0644));
    }
    // A link in the tokens folder is not followed to what it names.
    const fs::path outside = root.path() / "outside.txt";
    write_file(outside, "x");
    fs::permissions(outside, fs::perms(0644));
    fs::create_symlink(outside, dir() / "tokens" / "link.json");
    fs::permissions(dir(), fs::perms(0755));
    fs::permissions(dir() / "tokens", fs::perms(0755));

    config::load_settings();

    EXPECT_EQ(mode_of(dir()), 0700u);
    EXPECT_EQ(mode_of(dir() / "tokens"), 0700u);
    for (const auto& name : files) EXPECT_EQ(mode_of(dir() / name), 0600u) << name;
    EXPECT_EQ(mode_of(outside), 0644u);
}

TEST_F(PrivateDataTest, WithoutAppdataTheDataLivesInTheUserDataFolder) {
    ScopedVariable no_appdata("APPDATA", std::nullopt);
    ScopedVariable home("HOME", (root.path() / "home").string());
    const fs::path data_home = root.path() / "data";
    const struct {
        std::optional<std::string> data_home;
        fs::path expected;
    } cases[] = {
        {data_home.string(), data_home / "Corvane"},
        {std::nullopt, root.path() / "home" / ".local" / "share" / "Corvane"},
        {"relative/data", root.path() / "home" / ".local" / "share" / "Corvane"},
    };
    for (const auto& c : cases) {
        ScopedVariable variable("XDG_DATA_HOME", c.data_home);
        config::reset_app_paths_for_tests();
        EXPECT_EQ(fs::path(config::app_dir()), c.expected) << c.data_home.value_or("(unset)");
    }

    // Data an earlier build kept in ~/Corvane stays in use until the new place has some.
    ScopedVariable variable("XDG_DATA_HOME", data_home.string());
    fs::create_directories(root.path() / "home" / "Corvane");
    config::reset_app_paths_for_tests();
    EXPECT_EQ(fs::path(config::app_dir()), root.path() / "home" / "Corvane");
    fs::create_directories(data_home / "Corvane");
    config::reset_app_paths_for_tests();
    EXPECT_EQ(fs::path(config::app_dir()), data_home / "Corvane");

    // A full APPDATA still wins.
    ScopedVariable full_appdata("APPDATA", (root.path() / "appdata").string());
    config::reset_app_paths_for_tests();
    EXPECT_EQ(fs::path(config::app_dir()), dir());
}

}  // namespace
}  // namespace corvane
