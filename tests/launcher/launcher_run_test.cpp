// Runs the built launcher in a temporary side-by-side layout against a
// stand-in main program that records how it was started.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/process.h"
#include "platform/utf8_path.h"
#include "support/stand_in_record.h"

namespace {

namespace fs = std::filesystem;
using corvane::platform::path_from_utf8;
using corvane::platform::path_to_utf8;

// An unset variable reads as empty, which SetUp turns into a failed assertion.
std::string required_environment(const char* name) {
    const auto value = corvane::platform::get_environment_variable(name);
    return value ? *value : std::string();
}

using corvane::testing::read_starts;

class LauncherRunTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        const std::string launcher = required_environment("CORVANE_TEST_LAUNCHER");
        const std::string stand_in = required_environment("CORVANE_TEST_STAND_IN");
        ASSERT_FALSE(launcher.empty() || stand_in.empty()) << "test programs not configured";

        // The process id keeps test programs running side by side apart. Leftovers under the same
        // id are removed first, since copy_file fails when its target exists.
        temp_ = fs::temp_directory_path() /
                ("corvane-launcher-run-" + std::to_string(corvane::platform::current_process_id()));
        fs::remove_all(temp_);
        // The space and the non-ASCII letter check that the launcher can start a program under
        // such a path.
        const fs::path install = temp_ / path_from_utf8("Install Root \xC3\xBC");
        fs::create_directories(install / "Corvane");
        fs::create_directories(install / "CorvaneLauncher");
        fs::create_directories(temp_ / "work");
        launcher_ = install / "CorvaneLauncher" / "CorvaneLauncher";
        fs::copy_file(path_from_utf8(launcher), launcher_);
        fs::copy_file(path_from_utf8(stand_in), install / "Corvane" / "Corvane");
        record_ = temp_ / "record.txt";

        // A working folder away from both programs shows whether the main program inherits the
        // caller's folder.
        previous_folder_ = fs::current_path();
        fs::current_path(temp_ / "work");
    }

    // This also runs when SetUp stops at its assertion; previous_folder_ is then still empty. The
    // working folder is restored before the removal because some systems refuse to delete a
    // current folder.
    void TearDown() override {
        if (!previous_folder_.empty()) {
            fs::current_path(previous_folder_);
        }
        corvane::platform::set_environment_variable("CORVANE_STAND_IN_RECORD", std::nullopt);
        corvane::platform::set_environment_variable("CORVANE_STAND_IN_EXIT_CODE", std::nullopt);
        std::error_code ignored;
        fs::remove_all(temp_, ignored);
    }

    fs::path temp_;
    fs::path launcher_;
    fs::path record_;
    fs::path previous_folder_;
};

TEST_P(LauncherRunTest, StartsTheMainProgramOnceAndEndsWithItsCleanOrUpdateExit) {
    corvane::platform::set_environment_variable("CORVANE_STAND_IN_RECORD", path_to_utf8(record_));
    corvane::platform::set_environment_variable("CORVANE_STAND_IN_EXIT_CODE",
                                                std::to_string(GetParam()));

    const int exit_code = corvane::platform::run_and_wait(
        {path_to_utf8(launcher_), "--quiet", "two words", "", "\xC3\xBC"});
    EXPECT_EQ(exit_code, 0);

    const auto starts = read_starts(record_);
    ASSERT_EQ(starts.size(), 1u);
    const auto& start = starts.front();
    // Guards the two indexed reads and the begin() + 2 below.
    ASSERT_GE(start.size(), 2u);
    // The launcher's own pid, which is the stand-in's parent, comes first.
    const std::string& parent_pid = start[0];
    // The temporary folder may itself lie behind a link, so the resolved path is expected.
    EXPECT_EQ(start[1], path_to_utf8(fs::canonical(temp_ / "work")));
    EXPECT_THAT(std::vector<std::string>(start.begin() + 2, start.end()),
                ::testing::ElementsAre("--launcher-pid", parent_pid, "--quiet", "two words", "",
                                       "\xC3\xBC"));
}

INSTANTIATE_TEST_SUITE_P(ExitCodes, LauncherRunTest, ::testing::Values(0, 23));

}  // namespace
