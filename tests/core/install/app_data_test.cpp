/*
 * Checks where the application keeps its data, how a linked data folder is treated, and when the
 * folder may be deleted. The paths are cached after their first use, so the fixture points the
 * environment at a temporary folder and resets the cache before and after each test. A test that
 * changes a variable later must reset the cache again before it sees the effect. The link tests
 * use POSIX modes and owners and are built only outside Windows.
 */
#include "core/install/app_data.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/environment.h"
#include "platform/utf8_path.h"
#include "support/environment.h"
#include "support/files.h"

namespace corvane::config {
namespace {

namespace fs = std::filesystem;
using testing::ScopedVariable;
using testing::write_file;

// APPDATA in a fresh temporary folder; the environment is restored afterwards.
class AppDataTest : public ::testing::Test {
protected:
    // The members are built before SetUp runs, so the variables are already redirected when the
    // cache is emptied. The reset in TearDown keeps paths in the temporary folder from leaking
    // into later tests.
    void SetUp() override { reset_app_paths_for_tests(); }
    void TearDown() override { reset_app_paths_for_tests(); }

    fs::path dir() const { return root_ / "Corvane"; }

    // The order of the members matters: root_ reads folder_, and appdata_ reads root_. Destruction
    // runs backwards, so the variables are restored before the folder object goes.
    testing::TemporaryFolder folder_;
    const fs::path root_ = folder_.path();
    ScopedVariable appdata_{"APPDATA", platform::path_to_utf8(root_)};
    // Sets HOME to the value it already has; the point is that a test may then change it and still
    // have it restored.
    ScopedVariable home_{"HOME", platform::get_environment_variable("HOME")};
    ScopedVariable data_home_{"XDG_DATA_HOME", std::nullopt};
};

// ---------------------------------------------------------------------------
// Paths

TEST_F(AppDataTest, PathsLieInTheAppFolderOfAppdata) {
    EXPECT_EQ(platform::path_from_utf8(app_dir()), root_ / "Corvane");
    EXPECT_EQ(platform::path_from_utf8(config_path()), dir() / "settings.json");
    EXPECT_EQ(platform::path_from_utf8(database_path()), dir() / "sync.sqlite3");
    EXPECT_EQ(platform::path_from_utf8(token_path()), dir() / "token.json");
    EXPECT_EQ(platform::path_from_utf8(tokens_dir()), dir() / "tokens");
    EXPECT_EQ(platform::path_from_utf8(log_path()), dir() / "activity.log");
    EXPECT_EQ(platform::path_from_utf8(previous_log_path()), dir() / "activity-previous.log");
    EXPECT_EQ(platform::path_from_utf8(token_path_for("account-0a1b2c3d")),
              dir() / "tokens" / "account-0a1b2c3d.json");
}

TEST_F(AppDataTest, PathsAreComputedOnceUntilReset) {
    const std::string first = app_dir();
    // Without a reset the change must have no effect, so all paths of a run stay in one folder
    // even if the environment changes.
    platform::set_environment_variable("APPDATA", platform::path_to_utf8(root_ / "other"));
    EXPECT_EQ(app_dir(), first);
    reset_app_paths_for_tests();
    EXPECT_EQ(platform::path_from_utf8(app_dir()), root_ / "other" / "Corvane");
}

TEST_F(AppDataTest, AppdataCountsOnlyAsAFullPath) {
    platform::set_environment_variable("XDG_DATA_HOME", platform::path_to_utf8(root_ / "data"));
    platform::set_environment_variable("HOME", platform::path_to_utf8(root_ / "home"));
    for (const std::optional<std::string>& value :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>("relative/appdata")}) {
        platform::set_environment_variable("APPDATA", value);
        // Needed in every pass, or the path cached for the previous value would be checked again.
        // Unset, empty and relative values must all lead to the per-user data folder.
        reset_app_paths_for_tests();
        EXPECT_EQ(platform::path_from_utf8(app_dir()),
                  platform::path_from_utf8(platform::user_data_folder()) / "Corvane")
            << (value ? *value : "(unset)");
    }
}

#ifndef _WIN32
// ---------------------------------------------------------------------------
// A data folder that is a link

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky; a
    // folder with st_mode 040755 gives 0755.
    return info.st_mode & 07777;
}

TEST_F(AppDataTest, ADataFolderLinkIsFollowedOnlyToAFolderOfTheUserAndThenMadePrivate) {
    const fs::path target = root_ / "elsewhere";
    fs::create_directory(target);
    // Set explicitly because the mode from create_directory depends on the umask.
    ASSERT_EQ(chmod(target.c_str(), 0755), 0);
    fs::create_directory_symlink(target, dir());
    restrict_app_data();
    EXPECT_EQ(mode_of(target), 0700u);
    // Opened up again so that create_app_dir has to tighten the mode itself and cannot pass on the
    // work of restrict_app_data.
    ASSERT_EQ(chmod(target.c_str(), 0755), 0);
    create_app_dir();
    EXPECT_EQ(mode_of(target), 0700u);
    EXPECT_TRUE(fs::is_symlink(dir()));
}

TEST_F(AppDataTest, ADataFolderLinkToAnotherUsersFolderIsRefusedAndLeftAlone) {
    // Only root can normally hand a folder to another user, and the refusal needs a folder with a
    // foreign owner.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
    const fs::path target = root_ / "theirs";
    fs::create_directory(target);
    ASSERT_EQ(chmod(target.c_str(), 0755), 0);
    ASSERT_EQ(chown(target.c_str(), 65534, 65534), 0);
    fs::create_directory_symlink(target, dir());
    // Must neither throw nor touch the folder, while create_app_dir below reports the same link as
    // an error.
    restrict_app_data();
    EXPECT_EQ(mode_of(target), 0755u);
    try {
        create_app_dir();
        ADD_FAILURE() << "the link was followed";
    } catch (const std::runtime_error& error) {
        EXPECT_THAT(error.what(), ::testing::HasSubstr("is a link to a folder of another user"));
    }
    EXPECT_EQ(mode_of(target), 0755u);
}
#endif

// ---------------------------------------------------------------------------
// Clearing

TEST_F(AppDataTest, ClearAppDataDeletesTheWholeFolder) {
    create_app_dir();
    fs::create_directories(dir() / "tokens");
    write_file(dir() / "tokens" / "account-00000001.json", "{}");
    clear_app_data();
    EXPECT_FALSE(fs::exists(dir()));
    // The parent folder has to survive; only the application's own folder is deleted.
    EXPECT_TRUE(fs::exists(root_));
    clear_app_data();  // nothing left to delete
}

TEST_F(AppDataTest, ClearAppDataRefusesARelativeFolder) {
    // The home folder comes from HOME on POSIX and from USERPROFILE on Windows,
    // where a folder without its drive, or a drive without its root, is not a
    // full path either.
#ifdef _WIN32
    const char* const homes[] = {"relative-home", "\\Users\\me", "C:Users\\me"};
#else
    const char* const homes[] = {"relative-home"};
#endif
    // The fixture does not cover USERPROFILE, so it is saved here for the changes in the loop.
    ScopedVariable profile{"USERPROFILE", platform::get_environment_variable("USERPROFILE")};
    // With APPDATA unset, the data folder is derived from the home folder, which the loop makes
    // relative.
    platform::set_environment_variable("APPDATA", std::nullopt);
    for (const char* home : homes) {
        SCOPED_TRACE(home);
        platform::set_environment_variable("HOME", home);
        platform::set_environment_variable("USERPROFILE", home);
        reset_app_paths_for_tests();
        // Stops the test before clear_app_data if the folder turns out to be absolute, since the
        // call could then delete a real data folder.
        ASSERT_FALSE(platform::path_from_utf8(app_dir()).is_absolute()) << app_dir();
        EXPECT_THROW(clear_app_data(), std::runtime_error);
    }
}

}  // namespace
}  // namespace corvane::config
