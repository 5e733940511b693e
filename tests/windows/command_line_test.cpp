/*
 * Holds the project's joining and splitting of command lines to the behaviour of
 * CommandLineToArgvW, which serves as the reference. Joined lines must be read back by Windows as
 * the same arguments, and splitting must give the same list as Windows for the same line. Fixed
 * hard cases come first, then random lines that check both directions.
 */
#include "platform/command_line.h"

#include <windows.h>

#include <shellapi.h>

#include <random>

#include <gtest/gtest.h>

#include "windows_test_support.h"

namespace corvane::platform {
namespace {

using Arguments = std::vector<std::string>;

// Windows' own reading of a command line, without the program name: that
// first argument follows rules of its own, so a dummy one is put in front.
Arguments windows_split(const std::string& line) {
    const std::wstring full = L"dummy.exe " + testing::wide(line);
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(full.c_str(), &count);
    Arguments arguments;
    // A failed call becomes a list with one odd entry, so the comparison in the test fails and
    // shows the reason.
    if (argv == nullptr) return {"(CommandLineToArgvW failed)"};
    for (int i = 1; i < count; ++i) arguments.push_back(testing::utf8(argv[i]));
    LocalFree(argv);
    return arguments;
}

// The rows cover blanks, empty arguments, quotes, backslashes before quotes or at the end, and
// UTF-8 text. One literal is split before "d" because a hex escape would otherwise take that
// letter as another digit.
const Arguments HARD_ARGUMENTS[] = {
    {R"(C:\Program Files\Corvane\CorvaneLauncher\CorvaneLauncher.exe)", "--quiet"},
    {"a b", "c\td", "  lead", "trail  "},
    {"", "x", ""},
    {R"(say "hi")", R"(a"b)", R"(")", R"("")"},
    {R"(a\"b)", R"(a\\"b)", R"(\\\")", R"(\")"},
    {R"(C:\my dir\)", R"(C:\my dir\\)", R"(C:\plain\)", R"(a\\b)", R"(\\server\share)"},
    {"--launcher-pid", "1234",
     "\xC3\xBCn\xC3\xAF c\xC3\xB8"
     "d\xC3\xA9",
     "\xE6\x97\xA5\xE6\x9C\xAC"},
};

TEST(CommandLine, JoinedLinesReadBackThroughCommandLineToArgvW) {
    for (const Arguments& arguments : HARD_ARGUMENTS) {
        const std::string line = join_command_line(arguments);
        EXPECT_EQ(windows_split(line), arguments) << line;
    }
}

TEST(CommandLine, SplitFollowsCommandLineToArgvW) {
    // For example, "C:\my dir\" next is a single argument, since \" is a literal quote and the
    // quoted part never closes; with \\" it closes and next stands alone.
    const std::string lines[] = {
        R"(  a   b  )",
        R"(\\\\"a b")",
        R"(\\\"a b)",
        R"(a"b c"d)",
        R"("a""b c")",
        R"(a"""b)",
        R"("""")",
        R"(""""""" x)",
        R"("" "")",
        R"("a b)",
        R"(x "say "hi)",
        R"(a\\\\)",
        R"("C:\my dir\\" next)",
        R"("C:\my dir\" next)",
        "tab\t\"in\tquotes\"",
    };
    for (const std::string& line : lines) {
        EXPECT_EQ(split_command_line(line), windows_split(line)) << line;
    }
}

TEST(CommandLine, SplitAgreesWithCommandLineToArgvWOnRandomLines) {
    // Lines built from the characters that matter, in every arrangement.
    const char alphabet[] = {'a', ' ', '\t', '"', '\\'};
    // The fixed seed repeats the same lines on each run with the same standard library, so a
    // failure can be reproduced.
    std::mt19937 random(20240611);
    // Both bounds are inclusive and index alphabet, so they must change along with its size.
    std::uniform_int_distribution<int> pick(0, 4);
    std::uniform_int_distribution<int> length(1, 14);
    for (int round = 0; round < 3000; ++round) {
        std::string line;
        for (int i = length(random); i > 0; --i) line += alphabet[pick(random)];
        ASSERT_EQ(split_command_line(line), windows_split(line)) << "[" << line << "]";
        // Whatever the line, joining its arguments gives a line read the same way.
        const Arguments arguments = split_command_line(line);
        ASSERT_EQ(windows_split(join_command_line(arguments)), arguments) << "[" << line << "]";
    }
}

}  // namespace
}  // namespace corvane::platform
