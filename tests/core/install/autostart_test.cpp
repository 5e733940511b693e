/*
 * Checks the per-user start entry that launches the program at login: how its command is built,
 * stored, split and recognised. set_enabled writes a command for the launcher that belongs to a
 * given main program, and is_enabled compares the stored command with that launcher. The detail
 * functions are tested on their own as well: command_parts splits a command line, and
 * command_target reduces its program to a form that can be compared. The fixture keeps the start
 * entry and the install tree in a temporary folder, and creates no program files, so the results
 * rest on paths alone.
 */
#include "core/install/autostart.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/case_fold.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/run_value.h"
#include "platform/utf8_path.h"

namespace corvane::autostart {
namespace {

namespace fs = std::filesystem;
using platform::path_from_utf8;
using platform::path_to_utf8;
using ::testing::ElementsAre;

#ifdef _WIN32
// Program names carry this suffix, so expected paths can be written once for both systems.
constexpr const char* EXE = ".exe";
#else
constexpr const char* EXE = "";
#endif

// Makes a link to a folder; false where the system makes none (Windows
// without the right to make links, or Wine).
bool make_folder_link(const fs::path& target, const fs::path& link) {
    // The overload with an error code reports a failure without throwing, so each system can
    // decide below what it means.
    std::error_code error;
    fs::create_directory_symlink(target, link, error);
#ifdef _WIN32
    return !error;
#else
    // Links are expected to work here, so a failure is thrown and fails the test; returning false
    // would let the test skip unnoticed.
    if (error) throw fs::filesystem_error("cannot link", target, link, error);
    return true;
#endif
}

// A side-by-side install under a folder whose name holds a space, and the
// per-user start entries kept in a temporary configuration folder.
class AutostartTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running side by side apart. The folder is removed
        // first in case an earlier process with the same id left one behind.
        temp_ = fs::temp_directory_path() /
                ("corvane-autostart-" + std::to_string(platform::current_process_id()));
        fs::remove_all(temp_);
        // The bytes C3 BC are "ü" in UTF-8, so the path tests non-ASCII names as well as the
        // quoting that its space requires.
        install_ = temp_ / path_from_utf8("Program Files \xC3\xBC");
        fs::create_directories(install_ / "Corvane");
        fs::create_directories(install_ / "CorvaneLauncher");
        fs::create_directories(temp_ / "config");
        main_program_ = path_to_utf8(install_ / "Corvane" / ("Corvane" + std::string(EXE)));
        launcher_ =
            path_to_utf8(install_ / "CorvaneLauncher" / ("CorvaneLauncher" + std::string(EXE)));

        // Kept as an optional, so a variable that was unset is unset again in TearDown and not
        // left as an empty string.
        previous_config_ = platform::get_environment_variable("XDG_CONFIG_HOME");
        platform::set_environment_variable("XDG_CONFIG_HOME", path_to_utf8(temp_ / "config"));
    }

    void TearDown() override {
        platform::set_environment_variable("XDG_CONFIG_HOME", previous_config_);
        // A folder that cannot be deleted is ignored here, so cleaning up does not fail a test
        // that passed.
        std::error_code ignored;
        fs::remove_all(temp_, ignored);
    }

    // Writes the command as it stands, past set_enabled, so a test can store forms that
    // set_enabled would not produce.
    void store(const std::string& command) {
        platform::set_run_value(std::string(VALUE_NAME), command);
    }

    fs::path temp_;
    fs::path install_;
    std::string main_program_;
    std::string launcher_;
    std::optional<std::string> previous_config_;
};

TEST_F(AutostartTest, RegistersTheLauncherBesideTheMainProgramQuotedWhenItsPathHasSpaces) {
    EXPECT_THAT(detail::launcher_parts(false, main_program_), ElementsAre(launcher_));
    // The first argument adds --quiet as a separate part; launcher_command then joins the parts
    // and quotes only the path, since only the path holds a space.
    EXPECT_THAT(detail::launcher_parts(true, main_program_), ElementsAre(launcher_, "--quiet"));
    EXPECT_EQ(detail::launcher_command(true, main_program_), "\"" + launcher_ + "\" --quiet");

    set_enabled(true, false, main_program_);
    EXPECT_EQ(detail::stored_command(), "\"" + launcher_ + "\"");
    EXPECT_TRUE(is_enabled(main_program_));
}

TEST_F(AutostartTest, EnablingTwiceKeepsTheLaterCommandAndDisablingIsSilentWhenNothingIsStored) {
    set_enabled(true, false, main_program_);
    // The second call changes only the quiet flag. The stored command must be the one with
    // --quiet, so enabling replaces the entry and does not keep the first.
    set_enabled(true, true, main_program_);
    EXPECT_EQ(detail::stored_command(), detail::launcher_command(true, main_program_));
    EXPECT_TRUE(is_enabled(main_program_));

    set_enabled(false, false, main_program_);
    EXPECT_EQ(detail::stored_command(), std::nullopt);
    EXPECT_FALSE(is_enabled(main_program_));
    // The entry is already gone, so this shows that removing a missing entry is not an error.
    EXPECT_NO_THROW(set_enabled(false, false, main_program_));
}

TEST_F(AutostartTest, LauncherIsFoundThroughALinkedMainProgramFolder) {
    // A main program reached through a link still registers the real launcher.
    if (!make_folder_link(install_, temp_ / "linked")) {
        GTEST_SKIP() << "this system makes no links to folders";
    }
    const std::string through_link =
        path_to_utf8(temp_ / "linked" / "Corvane" / ("Corvane" + std::string(EXE)));
    // The path given goes through "linked", but the launcher expected is the one under install_,
    // so the link must be resolved before the launcher's folder is worked out.
    EXPECT_THAT(detail::launcher_parts(false, through_link), ElementsAre(launcher_));
}

TEST_F(AutostartTest, StoredValuesThatNameTheSameLauncherCountAsOn) {
    const std::string root = path_to_utf8(install_);
    const std::string name = "CorvaneLauncher" + std::string(EXE);
    struct Case {
        const char* what;
        std::string stored;
        bool on;
    };
    // Arguments after the path do not matter; the file that the first part names decides. The path
    // without its quotes is off because it splits at the space in "Program Files ü", leaving a
    // first part that ends in "Program". With an unclosed quote the whole text is one part, which
    // names no launcher.
    std::vector<Case> cases = {
        {"plain", "\"" + launcher_ + "\"", true},
        {"with --quiet", "\"" + launcher_ + "\" --quiet", true},
        {"with other arguments", "\"" + launcher_ + "\" --quiet --other", true},
        {"through . and ..", "\"" + root + "/./Corvane/../CorvaneLauncher/" + name + "\"", true},
#ifdef _WIN32
        // Windows file names ignore letter case: this is the same file.
        {"other letter case", "\"" + root + "/corvanelauncher/" + case_fold(name) + "\"", true},
#else
        // Linux file names are case-sensitive: this is another file.
        {"other letter case", "\"" + root + "/corvanelauncher/" + name + "\"", false},
#endif
        {"the main program", "\"" + main_program_ + "\" --quiet", false},
        {"a launcher in another folder",
         "\"" + path_to_utf8(temp_ / "Elsewhere" / "CorvaneLauncher" / name) + "\"", false},
        {"an unclosed quote", "\"" + launcher_ + " --quiet", false},
        {"the path without its quotes", launcher_, false},
        {"empty", "", false},
    };
    // Added only where a link could be made. The link sits directly in the temporary folder,
    // outside the install folder whose name has a space, so it is stored without quotes.
    if (make_folder_link(install_ / "CorvaneLauncher", temp_ / "launcher-link")) {
        cases.push_back({"through a link", path_to_utf8(temp_ / "launcher-link" / name), true});
    }
    for (const auto& c : cases) {
        // Each pass replaces the value stored by the one before, since the name of the entry is
        // the same.
        store(c.stored);
        EXPECT_EQ(is_enabled(main_program_), c.on) << c.what << ": " << c.stored;
    }
}

TEST(AutostartCommandParts, SplitsByTheRuntimeRules) {
    // No stored value and an empty one both give no parts, so callers need not tell them apart.
    EXPECT_TRUE(detail::command_parts(std::nullopt).empty());
    EXPECT_TRUE(detail::command_parts("").empty());
    EXPECT_THAT(
        detail::command_parts("\"C:\\Program Files\\Palisor\\CorvaneLauncher.exe\" --quiet"),
        ElementsAre("C:\\Program Files\\Palisor\\CorvaneLauncher.exe", "--quiet"));
    // The escaped quotes stay inside the second part, which becomes a "b", and the final pair of
    // quotes gives an empty third part that must not be lost.
    EXPECT_THAT(detail::command_parts("plain \"a \\\"b\\\"\" \"\""),
                ElementsAre("plain", "a \"b\"", ""));
    const std::string unclosed = "\"C:\\Program Files\\CorvaneLauncher.exe --quiet";
    // An unclosed quote stops the splitting, and the whole text comes back unchanged as a single
    // part.
    EXPECT_THAT(detail::command_parts(unclosed), ElementsAre(unclosed));
}

// The Windows flavour is passed in explicitly, so these rules are tested on other systems too. The
// literal with the sharp s is split in two because an "e" directly after \x9F would be read as
// another hex digit.
TEST(AutostartCommandTarget, WindowsTargetsCompareWithoutLetterCaseAndDotSegments) {
    const auto target = [](std::vector<std::string> parts) {
        return detail::command_target(parts, paths::Flavour::Windows);
    };
    const auto installed =
        target({"C:\\Program Files\\Palisor\\CorvaneLauncher\\CorvaneLauncher.exe"});
    // Without this check the comparisons with installed could pass merely because both sides were
    // empty.
    ASSERT_TRUE(installed.has_value());

    // Slashes become backslashes, "." disappears, and "Corvane/.." cancels out, which leaves the
    // launcher's folder; letter case and the extra argument must make no difference.
    EXPECT_EQ(target({"c:/PROGRAM FILES/palisor/./Corvane/../corvanelauncher/CORVANELAUNCHER.EXE",
                      "--quiet"}),
              installed);
    EXPECT_NE(target({"C:\\Program Files\\Palisor\\Corvane\\Corvane.exe"}), installed);
    // The same path on another drive is another file, so the drive has to take part in the
    // comparison.
    EXPECT_NE(target({"D:\\Program Files\\Palisor\\CorvaneLauncher\\CorvaneLauncher.exe"}),
              installed);
    // Full case folding, not just ASCII lower case.
    EXPECT_EQ(target({"C:\\Stra\xC3\x9F"
                      "e\\CorvaneLauncher.exe"}),
              target({"C:\\STRASSE\\CorvaneLauncher.exe"}));
    EXPECT_EQ(target({}), std::nullopt);
}

TEST(AutostartCommandTarget, NativeTargetsAreAbsolute) {
    const auto cwd = fs::current_path();
    std::string expected = path_to_utf8(fs::weakly_canonical(cwd) / "CorvaneLauncher");
#ifdef _WIN32
    expected = case_fold(expected);  // Windows names compare without letter case
#endif
    // A relative name is resolved against the current folder, and "sub/.." cancels out although
    // the test creates no such folder.
    EXPECT_EQ(detail::command_target({"sub/../CorvaneLauncher"}), expected);
}

}  // namespace
}  // namespace corvane::autostart
