/*
 * Checks environment variables, the home folder and login name, the runtime folder and the
 * per-name instance lock. Tests steer the code through ScopedVariable objects, whose nesting
 * decides which value is in force at each call. runtime_folder is expected to take XDG_RUNTIME_DIR
 * if it is an absolute, existing folder that group and others cannot write to, then a folder in
 * the cache home, then a short one in the home, and to throw when none will do. InstanceLock puts
 * its files in that runtime folder, so its fixture supplies one with mode 0700.
 */
#include "platform/environment.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/instance_lock.h"
#include "platform/process.h"
#include "platform/system_error.h"
#include "support/environment.h"
#include "support/files.h"

namespace corvane::platform {
namespace {

using testing::ScopedVariable;
using testing::TemporaryFolder;

TEST(Environment, SetReadAndRemoveKeepEmptyApartFromMissing) {
    ScopedVariable restore("CORVANE_TEST_VARIABLE", std::nullopt);
    EXPECT_EQ(get_environment_variable("CORVANE_TEST_VARIABLE"), std::nullopt);
    // The empty value must come back as an empty string and not as nullopt, which stands for a
    // variable that is not set.
    for (const std::string value : {"plain", "", "n\xC3\xB8n-\xE6\x97\xA5 ascii"}) {
        set_environment_variable("CORVANE_TEST_VARIABLE", value);
        EXPECT_EQ(get_environment_variable("CORVANE_TEST_VARIABLE"), value);
    }
    set_environment_variable("CORVANE_TEST_VARIABLE", std::nullopt);
    EXPECT_EQ(get_environment_variable("CORVANE_TEST_VARIABLE"), std::nullopt);
    // The environment stores NAME=value, so a name with an equals sign in it could not be told
    // from its value.
    EXPECT_THROW(set_environment_variable("BAD=NAME", "x"), SystemError);
}

TEST(Environment, HomeAndLoginFallBackToThePasswdEntry) {
    const passwd* entry = getpwuid(geteuid());
    {
        ScopedVariable home("HOME", "/somewhere/else");
        EXPECT_EQ(home_folder(), "/somewhere/else");
    }
    // The skip comes after the HOME check, which needs no passwd entry.
    if (entry == nullptr) GTEST_SKIP() << "this user has no passwd entry";
    ScopedVariable no_home("HOME", std::nullopt);
    EXPECT_EQ(home_folder(), entry->pw_dir);
    // A misleading USER shows that the login name is taken from the passwd entry and not from the
    // variable.
    ScopedVariable other_user("USER", "someone-else");
    EXPECT_EQ(current_user_login_name(), entry->pw_name);
}

// Uses lstat, so a link is judged as itself and not by its target. The mask keeps the sticky and
// set-id bits, and the failure value 0xFFFF lies outside it, so a missing path cannot match an
// expected mode.
unsigned mode_of(const std::string& path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) return 0xFFFF;
    return info.st_mode & 07777;
}

// A home of its own for each test, so the fallback folder is the test's.
class RuntimeFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::permissions(home.path(), std::filesystem::perms(0700));
    }
    std::string fallback() const { return home / ".cache/corvane/run"; }

    // Declared before the variables because they are built from its path.
    TemporaryFolder home;
    ScopedVariable home_variable{"HOME", home.path().string()};
    // Unset so that fallback(), which assumes .cache under the home, is right whatever the
    // caller's environment holds.
    ScopedVariable cache_variable{"XDG_CACHE_HOME", std::nullopt};
};

TEST_F(RuntimeFolderTest, UsesAValidRuntimeDirElseAPrivateFolderInTheHome) {
    TemporaryFolder folder;
    // Not left to the umask: a folder others may write to is not used.
    std::filesystem::permissions(folder.path(), std::filesystem::perms(0700));
    {
        ScopedVariable runtime("XDG_RUNTIME_DIR", folder.path().string());
        EXPECT_EQ(runtime_folder(), folder.path().string());
    }
    // The old fallback in /tmp has a name anyone can take first; it is
    // present here and passed over.
    const std::string tmp_folder = "/tmp/corvane-" + std::to_string(geteuid());
    // The result is not checked, since a folder that already exists serves the test equally well.
    mkdir(tmp_folder.c_str(), 0700);
    for (const std::optional<std::string>& value :
         {std::optional<std::string>(), std::optional<std::string>("relative/dir"),
          std::optional<std::string>(folder / "gone")}) {
        // The three values stand for a variable that is unset, one that is not absolute, and one
        // naming a folder that does not exist.
        ScopedVariable runtime("XDG_RUNTIME_DIR", value);
        EXPECT_EQ(runtime_folder(), fallback());
        EXPECT_EQ(mode_of(fallback()), 0700u);
    }
    ScopedVariable runtime("XDG_RUNTIME_DIR", std::nullopt);
    // An existing one with looser modes is tightened; the cache home is honoured.
    std::filesystem::permissions(fallback(), std::filesystem::perms(0755));
    EXPECT_EQ(runtime_folder(), fallback());
    EXPECT_EQ(mode_of(fallback()), 0700u);
    ScopedVariable cache("XDG_CACHE_HOME", home / "cache");
    EXPECT_EQ(runtime_folder(), home / "cache/corvane/run");
}

TEST_F(RuntimeFolderTest, ALongCachePathFallsBackToAShortFolderInTheHomeNeverToTmp) {
    ScopedVariable runtime("XDG_RUNTIME_DIR", std::nullopt);
    // The name earlier builds used in /tmp, taken first by someone else.
    const std::string squatted = "/tmp/corvane-" + std::to_string(geteuid());
    // Plants the file if the name is free, and remembers that, so the end of the test removes
    // nothing it did not make.
    const bool planted = !std::filesystem::exists(squatted);
    if (planted) testing::write_file(squatted, "taken");
    // The name is the home path, the ten characters of "/.corvane-" and eight more, hence 18: a
    // home path of 20 characters gives 38.
    const auto short_folder = [&](const std::string& in) {
        const std::string folder = runtime_folder();
        EXPECT_EQ(folder.rfind(in + "/.corvane-", 0), 0u) << folder;
        EXPECT_EQ(folder.size(), in.size() + 18) << folder;
        EXPECT_EQ(mode_of(folder), 0700u);
        return folder;
    };
    // Too long for a socket address with a name in it.
    const std::string long_cache = home / std::string(80, 'c');
    std::string first;
    {
        ScopedVariable cache("XDG_CACHE_HOME", long_cache);
        first = short_folder(home.path().string());
        // The length has to be judged before anything is created, or the unused long folder would
        // be left behind.
        EXPECT_FALSE(std::filesystem::exists(long_cache));
        EXPECT_EQ(runtime_folder(), first);  // the same one each time
    }
    // A planted link where the folder should be is not followed.
    TemporaryFolder elsewhere;
    std::filesystem::create_directories(home.path() / ".cache/corvane");
    std::filesystem::create_directory_symlink(elsewhere.path(), fallback());
    // XDG_CACHE_HOME is unset again here, so the cache candidate is the planted link, and refusing
    // it leads back to the same short folder.
    EXPECT_EQ(runtime_folder(), first);
    // Nothing private and short enough: a clear refusal, not a shared folder.
    std::filesystem::remove(first);
    // A plain file now blocks the short folder and the cache path is too long, so no candidate
    // remains.
    testing::write_file(first, "in the way");
    {
        ScopedVariable cache("XDG_CACHE_HOME", long_cache);
        try {
            const std::string folder = runtime_folder();
            ADD_FAILURE() << "used " << folder;
        } catch (const SystemError& error) {
            // The message has to name the variable with which the user can supply a folder.
            EXPECT_NE(std::string(error.what()).find("XDG_RUNTIME_DIR"), std::string::npos);
        }
    }
    if (planted) std::filesystem::remove(squatted);
}

TEST(RuntimeFolder, RuntimeDirThatOthersMayWriteToIsPassedOver) {
    TemporaryFolder folder;
    TemporaryFolder home;
    ScopedVariable home_variable("HOME", home.path().string());
    ScopedVariable cache_variable("XDG_CACHE_HOME", std::nullopt);
    ScopedVariable runtime("XDG_RUNTIME_DIR", folder.path().string());
    const std::string own = home / ".cache/corvane/run";
    // A write bit for group (020) or others (002) rules a folder out: 0770 has the first and 0702
    // the second, while 0750 and 0755 grant just reading and entering. The sticky bit in 01777
    // does not make up for its write bits.
    const std::pair<unsigned, bool> cases[] = {{0700, true},  {0750, true},  {0755, true},
                                               {0770, false}, {0702, false}, {01777, false}};
    for (const auto& [mode, used] : cases) {
        std::filesystem::permissions(folder.path(), std::filesystem::perms(mode));
        EXPECT_EQ(runtime_folder(), used ? folder.path().string() : own) << std::oct << mode;
    }
    std::filesystem::permissions(folder.path(), std::filesystem::perms(0700));
}

class InstanceLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::permissions(folder.path(), std::filesystem::perms(0700));
    }
    TemporaryFolder folder;
    ScopedVariable runtime{"XDG_RUNTIME_DIR", folder.path().string()};
};

TEST_F(InstanceLockTest, OneHolderPerNameUntilDestroyed) {
    // Held by pointer so that the test can release the lock at a chosen moment with reset().
    auto first = std::make_unique<InstanceLock>("corvane-test");
    EXPECT_TRUE(first->acquired());
    EXPECT_TRUE(std::filesystem::exists(folder.path() / "corvane-test.lock"));
    {
        // The rival is in the same process, so the lock must belong to the open file, as with
        // flock; a classic fcntl lock belongs to the process and would be granted again.
        InstanceLock second("corvane-test");
        EXPECT_FALSE(second.acquired());
        InstanceLock other_name("corvane-test-other");
        EXPECT_TRUE(other_name.acquired());
    }
    // A failed attempt must not have released or taken over the lock.
    EXPECT_FALSE(InstanceLock("corvane-test").acquired());
    first.reset();
    EXPECT_TRUE(InstanceLock("corvane-test").acquired());
}

TEST_F(InstanceLockTest, HoldsAgainstOtherProcesses) {
    const std::string lock_file = folder / "corvane-test.lock";
    {
        InstanceLock held("corvane-test");
        ASSERT_TRUE(held.acquired());
        // With -n, flock exits with 1 at once if the lock is taken; otherwise it runs "true" and
        // passes on its 0.
        EXPECT_EQ(run_and_wait({"flock", "-n", lock_file, "true"}), 1);
    }
    EXPECT_EQ(run_and_wait({"flock", "-n", lock_file, "true"}), 0);
}

TEST_F(InstanceLockTest, RefusesNamesThatLeaveTheFolder) {
    // A NUL would cut the name short: "corvane-test\0x" must not take "corvane-test".
    for (const std::string& name : {std::string(), std::string("a/b"), std::string(".."),
                                    std::string("a\\b"), std::string("corvane-test\0x", 14)}) {
        EXPECT_THROW(InstanceLock lock(name), std::invalid_argument) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "corvane-test"));
}

}  // namespace
}  // namespace corvane::platform
