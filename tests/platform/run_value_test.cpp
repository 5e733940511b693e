/*
 * Checks that a sign-in start command can be stored, read back and deleted, where the store is a
 * desktop entry file in the autostart folder. The fixture points XDG_CONFIG_HOME into a temporary
 * folder, so the user's own entries stay out of it. Some tests set a value and look at the file's
 * text; others edit the file and look at what read_run_value makes of it. The last test takes the
 * Exec quoting by itself, without any file.
 */
#include "platform/run_value.h"

#include <cerrno>
#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/command_line.h"
#include "platform/desktop_entry.h"
#include "platform/system_error.h"
#include "support/environment.h"
#include "support/files.h"

namespace corvane::platform {
namespace {

using ::testing::HasSubstr;
using testing::read_file;
using testing::ScopedVariable;
using testing::TemporaryFolder;
using testing::write_file;

constexpr const char* NAME = "CorvaneTest";

// The Exec value that the entry file holds.
std::string exec_line_of(const std::string& content) {
    // The leading newline ties the match to the start of a line, so a key such as TryExec is
    // passed over. It also explains the 6 below: one newline plus the five characters of "Exec=".
    const auto start = content.find("\nExec=");
    if (start == std::string::npos) return {};
    const auto end = content.find('\n', start + 1);
    return content.substr(start + 6, end - start - 6);
}

std::string without_line_starting(const std::string& content, const std::string& prefix) {
    const auto start = content.find("\n" + prefix);
    if (start == std::string::npos) return content;
    const auto end = content.find('\n', start + 1);
    // The newline before the line goes and the one after it stays: "a\nX=1\nb" without "X=" gives
    // "a\nb". The removed line must end in a newline, because substr throws when end is npos.
    return content.substr(0, start) + content.substr(end);
}

class RunValueTest : public ::testing::Test {
protected:
    TemporaryFolder folder;
    // Members are built in the order declared, so folder has to come before the two that use its
    // path. In reverse, the variable is restored before the folder is removed.
    ScopedVariable config{"XDG_CONFIG_HOME", folder / "config"};
    std::filesystem::path entry = folder.path() / "config" / "autostart" / "CorvaneTest.desktop";
};

// Between them these hold spaces, quotes, backslashes before a closing quote, the characters $, %
// and backtick that Exec treats specially, an empty argument, and a real tab and line break.
const std::string HARD_COMMANDS[] = {
    R"("C:\Program Files\Corvane\CorvaneLauncher\CorvaneLauncher.exe" --quiet)",
    "/opt/corvane/CorvaneLauncher",
    R"("/opt/my apps/Cor vane/launcher" "--title=say \"hi\"" "ends in\\" plain\path\)",
    R"(/usr/bin/env "$HOME" 100% `tick` 'single' a;b "tab	here" "" "new
line")",
    // Not in the form join_command_line writes; must still read back unchanged.
    R"("C:\Corvane.exe"   --quiet  )",
    R"(unclosed "quote here)",
    " leading space",
};

TEST_F(RunValueTest, HardCommandsReadBackIdenticalAndTheExecLineCarriesThem) {
    EXPECT_EQ(read_run_value(NAME), std::nullopt);
    for (const std::string& command : HARD_COMMANDS) {
        set_run_value(NAME, command);
        EXPECT_EQ(read_run_value(NAME), command);
        // Reading back could succeed from the remembered command alone, so the Exec line is
        // decoded separately and compared argument by argument.
        const std::string content = read_file(entry);
        // What a desktop session runs is exactly the command's arguments.
        EXPECT_EQ(desktop_exec_arguments(exec_line_of(content)), split_command_line(command))
            << command;
    }
}

TEST_F(RunValueTest, EntryHasTheAutostartKeys) {
    set_run_value(NAME, "/opt/corvane/CorvaneLauncher --quiet");
    const std::string content = read_file(entry);
    // Searching backwards from position 0 can match at the very start and nowhere else, which
    // makes this a test of the file's first line.
    EXPECT_EQ(content.rfind("[Desktop Entry]\n", 0), 0u);
    EXPECT_THAT(content, HasSubstr("\nType=Application\n"));
    EXPECT_THAT(content, HasSubstr("\nName=CorvaneTest\n"));
    EXPECT_THAT(content, HasSubstr("\nExec=/opt/corvane/CorvaneLauncher --quiet\n"));
    EXPECT_THAT(content, HasSubstr("\nX-GNOME-Autostart-enabled=true\n"));
}

TEST_F(RunValueTest, ExecLineAloneGivesTheJoinedCommand) {
    // An entry written by hand or by another tool has only the Exec line.
    const std::string command = R"("/opt/my apps/launcher" "say \"hi\"" --quiet)";
    set_run_value(NAME, command);
    // Without the remembered command, the value has to be rebuilt from Exec. The command is
    // already in the form that joining gives, so the text can come back identical.
    write_file(entry, without_line_starting(read_file(entry), "X-Corvane-Command="));
    EXPECT_EQ(read_run_value(NAME), command);

    // An Exec line edited after us wins over the remembered command.
    set_run_value(NAME, command);
    std::string content = read_file(entry);
    const std::string exec = exec_line_of(content);
    // Just the Exec text changes, which leaves the two lines of the entry disagreeing.
    content.replace(content.find(exec), exec.size(), "/usr/bin/other --flag");
    write_file(entry, content);
    EXPECT_EQ(read_run_value(NAME), "/usr/bin/other --flag");
}

TEST_F(RunValueTest, SwitchedOffEntriesReadAsMissing) {
    // Either key is enough by itself. The Exec line is valid in both cases, so the switch is what
    // makes the value missing.
    for (const std::string switch_off : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
        std::filesystem::create_directories(entry.parent_path());
        write_file(entry,
                   "[Desktop Entry]\nType=Application\nExec=/bin/true\n" + switch_off + "\n");
        EXPECT_EQ(read_run_value(NAME), std::nullopt) << switch_off;
    }
    // An entry without an Exec line has no command to give and reads as missing, not as an error.
    write_file(entry, "[Desktop Entry]\nType=Application\nName=x\n");
    EXPECT_EQ(read_run_value(NAME), std::nullopt);
}

TEST_F(RunValueTest, SettingTwiceKeepsTheLaterCommandAndDeletingTwiceIsNoError) {
    set_run_value(NAME, "/first");
    set_run_value(NAME, "/second --quiet");
    EXPECT_EQ(read_run_value(NAME), "/second --quiet");
    const auto files = std::distance(std::filesystem::directory_iterator(entry.parent_path()),
                                     std::filesystem::directory_iterator());
    EXPECT_EQ(files, 1) << "no temporary file is left behind";
    delete_run_value(NAME);
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_EQ(read_run_value(NAME), std::nullopt);
    EXPECT_NO_THROW(delete_run_value(NAME));
}

TEST_F(RunValueTest, DefaultsToTheConfigFolderInHome) {
    ScopedVariable home("HOME", folder / "home");
    // This hides the fixture's variable for the test and is undone before it, so each object
    // restores the state it found. HOME also lies in the temporary folder, which keeps the real
    // one untouched.
    ScopedVariable no_config("XDG_CONFIG_HOME", std::nullopt);
    set_run_value(NAME, "/opt/corvane/CorvaneLauncher");
    EXPECT_TRUE(
        std::filesystem::exists(folder.path() / "home/.config/autostart/CorvaneTest.desktop"));
    EXPECT_EQ(read_run_value(NAME), "/opt/corvane/CorvaneLauncher");
}

TEST_F(RunValueTest, FailuresCarryTheSystemMessage) {
    // The autostart folder's place is taken by a file.
    std::filesystem::create_directories(folder.path() / "config");
    write_file(folder.path() / "config" / "autostart", "not a folder");
    try {
        set_run_value(NAME, "/bin/true");
        FAIL() << "no error";
    } catch (const SystemError& error) {
        EXPECT_THAT(error.what(),
                    HasSubstr("Could not save the sign-in start entry \"CorvaneTest\": "));
        EXPECT_THAT(error.what(), HasSubstr(std::strerror(ENOTDIR)));
    }
    // The name becomes part of a file name, so this one would put the entry outside the autostart
    // folder.
    EXPECT_THROW(set_run_value("../escape", "/bin/true"), std::invalid_argument);
}

TEST_F(RunValueTest, CommandHoldingANulIsRefusedAndTheEntryKept) {
    set_run_value(NAME, "/opt/corvane/CorvaneLauncher");
    const std::string before = read_file(entry);
    // The length 36 covers the 28 characters of the path, the NUL and the 7 characters after it.
    EXPECT_THROW(set_run_value(NAME, std::string("/opt/corvane/CorvaneLauncher\0 --evil", 36)),
                 std::invalid_argument);
    EXPECT_EQ(read_file(entry), before);
    EXPECT_EQ(read_run_value(NAME), "/opt/corvane/CorvaneLauncher");
}

struct ExecCase {
    std::vector<std::string> arguments;
    std::string value;
};

// Quoting comes first, then the escaping of the whole value: $HOME becomes \$HOME and then
// \\$HOME. A percent sign is doubled without needing quotes, and a line break gets its single
// backslash from the second step alone.
const ExecCase EXEC_CASES[] = {
    {{"/usr/bin/prog", "--quiet"}, "/usr/bin/prog --quiet"},
    {{"/opt/my app/x"}, R"("/opt/my app/x")"},
    // The quoting escape and then the string escape: a backslash becomes four.
    {{R"(a\b)"}, R"("a\\\\b")"},
    {{"$HOME", "say \"hi\"", "`x`"}, R"("\\$HOME" "say \\"hi\\"" "\\`x\\`")"},
    {{"100%"}, "100%%"},
    {{""}, R"("")"},
    {{"line\nbreak", "tab\there"}, R"("line\nbreak" "tab\there")"},
};

TEST(DesktopEntry, ExecQuotingRoundTrips) {
    for (const auto& [arguments, value] : EXEC_CASES) {
        EXPECT_EQ(desktop_exec_value(arguments), value);
        EXPECT_EQ(desktop_exec_arguments(value), arguments) << value;
    }
    EXPECT_EQ(desktop_exec_arguments(R"("unclosed)"), std::nullopt);
    // Decoding undoes the steps in reverse: four backslashes become two, then one.
    EXPECT_EQ(desktop_exec_arguments(R"(a "\\\\")"), (std::vector<std::string>{"a", "\\"}));
    EXPECT_EQ(unescape_desktop_value(escape_desktop_value(" both ends ")), " both ends ");
}

}  // namespace
}  // namespace corvane::platform
