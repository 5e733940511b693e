/*
 * Runs the process, path and instance lock functions against the real system. Most tests start
 * child_helper.exe from the test program's own folder, with a first argument that selects what it
 * does, and judge the result by its exit code, its captured output or a file it writes. Detached
 * children give no result to wait for, so those tests poll for the file. Some tests change the
 * standard output handle or the environment of the whole process and put it back before they end.
 */
#include "platform/process.h"

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/instance_lock.h"
#include "platform/system_error.h"
#include "platform/utf8_path.h"
#include "windows_test_support.h"

namespace corvane::platform {
namespace {

using ::testing::HasSubstr;

std::string helper() {
    return path_to_utf8(path_from_utf8(current_executable_path()).parent_path() /
                        "child_helper.exe");
}

using corvane::testing::read_file;

TEST(RunAndWait, ReturnsTheChildsExitCode) {
    for (const int code : {0, 1, 23}) {
        EXPECT_EQ(run_and_wait({helper(), "exit", std::to_string(code)}), code);
    }
}

TEST(RunAndWait, HardAndNonAsciiArgumentsArriveUnchanged) {
    testing::TemporaryFolder folder;
    // The output path itself has a space and accented letters, so it tests the quoting and
    // conversion as well.
    const std::filesystem::path out = folder.path() / L"args \u00e9t\u00e9.txt";
    // These are the hard cases of Windows quoting: an empty argument needs quotes to exist at all,
    // backslashes before a quote have to be doubled, and so does the one ending `C:\my dir\`, or
    // it would escape the closing quote. The third text is split before "d" because a hex escape
    // would take that letter as another digit.
    const std::vector<std::string> passed = {"--launcher-pid",
                                             "42",
                                             "\xC3\xBCn\xC3\xAF c\xC3\xB8"
                                             "d\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC",
                                             "",
                                             R"(say "hi")",
                                             R"(C:\my dir\)",
                                             R"(a\\"b)",
                                             "--quiet"};
    std::vector<std::string> command = {helper(), "dump", path_to_utf8(out)};
    command.insert(command.end(), passed.begin(), passed.end());
    ASSERT_EQ(run_and_wait(command), 0);
    std::string expected;
    // One line for each argument, so the empty one shows as a bare newline and cannot vanish
    // unnoticed.
    for (const auto& argument : passed) expected += argument + "\n";
    EXPECT_EQ(read_file(out), expected);
}

TEST(RunAndWait, ChildWritesToOurStandardOutput) {
    testing::TemporaryFolder folder;
    const std::filesystem::path out = folder.path() / "stdout.txt";
    // TRUE makes the handle inheritable; without it the child could not write to the file.
    SECURITY_ATTRIBUTES security{sizeof security, nullptr, TRUE};
    HANDLE file = CreateFileW(out.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &security, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    const HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
    SetStdHandle(STD_OUTPUT_HANDLE, file);
    const int code = run_and_wait({helper(), "print", "through the inherited stream"});
    // The standard handle belongs to the whole process, so it is put back as soon as the child has
    // ended and before any check.
    SetStdHandle(STD_OUTPUT_HANDLE, saved);
    CloseHandle(file);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(read_file(out), "through the inherited stream");
}

TEST(RunAndWait, ProgramThatCannotStartIsAnError) {
    testing::TemporaryFolder folder;
    try {
        run_and_wait({path_to_utf8(folder.path() / "missing.exe")});
        // Reached only if no exception came. FAIL records the failure and leaves the test.
        FAIL() << "no error";
    } catch (const SystemError& error) {
        EXPECT_THAT(error.what(), HasSubstr("Could not start the program"));
    }
    EXPECT_THROW(start_detached({path_to_utf8(folder.path() / "missing.exe")}), SystemError);
}

TEST(RunAndWait, ArgumentHoldingANulIsRefusedAndNothingRuns) {
    testing::TemporaryFolder folder;
    const std::filesystem::path out = folder.path() / "dump.txt";
    // Cut at the NUL, the child would run and write "kept" alone.
    const std::vector<std::string> command = {helper(), "dump", path_to_utf8(out),
                                              std::string("kept\0dropped", 12)};
    EXPECT_THROW(run_and_wait(command), std::invalid_argument);
    EXPECT_THROW(start_detached(command), std::invalid_argument);
    // A child started by mistake would need a moment to write its file, so checking at once could
    // miss it.
    Sleep(50);
    EXPECT_FALSE(std::filesystem::exists(out));
}

TEST(StartDetached, ChildRunsOnItsOwn) {
    testing::TemporaryFolder folder;
    const std::filesystem::path out = folder.path() / "detached.txt";
    start_detached({helper(), "dump", path_to_utf8(out), "detached \xC3\xA9"});
    std::string text;
    // Waits at most 500 times 10 ms, about 5 seconds, and stops at the first text found. Early
    // rounds may run before the child has made the file.
    for (int attempt = 0; attempt < 500 && text.empty(); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        text = read_file(out);
    }
    EXPECT_EQ(text, "detached \xC3\xA9\n");
}

TEST(RunAndCapture, CollectsOutputWithTheGivenEnvironment) {
    // Quotes that PowerShell would end a string at travel untouched.
    const std::string value = "C:\\Ann O'Neil\\\xE2\x80\x98setup\xE2\x80\x99 1.exe";
    const auto run =
        run_and_capture({helper(), "env", "CORVANE_TEST_VALUE"}, {{"CORVANE_TEST_VALUE", value}});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.output, value);
    // Names are matched without regard to case, as Windows does.
    SetEnvironmentVariableW(L"CORVANE_TEST_CASE", L"old");
    // The given lower-case name has to replace the inherited upper-case variable; with both
    // present the child could still find "old".
    EXPECT_EQ(
        run_and_capture({helper(), "env", "CORVANE_TEST_CASE"}, {{"corvane_test_case", "new"}})
            .output,
        "new");
    // Without extra variables the child sees "old" again, so the replacement reached one child and
    // left this process's environment alone.
    EXPECT_EQ(run_and_capture({helper(), "env", "CORVANE_TEST_CASE"}).output, "old");
    // A null value deletes the variable, which keeps it from children started later.
    SetEnvironmentVariableW(L"CORVANE_TEST_CASE", nullptr);
    EXPECT_EQ(run_and_capture({helper(), "exit", "7"}).exit_code, 7);
}

TEST(StartDetached, PassesExtraVariables) {
    testing::TemporaryFolder folder;
    const std::filesystem::path out = folder.path() / "env.txt";
    // With a path after the variable's name the helper writes to that file, and the expected text
    // then ends in a newline, unlike the captured output in the test above.
    start_detached({helper(), "env", "CORVANE_TEST_EXTRA", path_to_utf8(out)},
                   {{"CORVANE_TEST_EXTRA", "a b'c"}});
    std::string text;
    for (int attempt = 0; attempt < 500 && text.empty(); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        text = read_file(out);
    }
    EXPECT_EQ(text, "a b'c\n");
}

TEST(ProcessFacts, IdentityAndPaths) {
    EXPECT_EQ(current_process_id(), static_cast<std::int64_t>(GetCurrentProcessId()));
    const std::filesystem::path executable = path_from_utf8(current_executable_path());
    EXPECT_TRUE(std::filesystem::exists(executable));
    EXPECT_EQ(executable.extension(), ".exe");
    const double before = monotonic_seconds();
    Sleep(20);
    const double after = monotonic_seconds();
    // The lower limit is under the 20 ms slept because timer ticks can make a sleep look slightly
    // short. The upper limit also catches a wrong unit: a clock counting milliseconds would give
    // about 20.
    EXPECT_GE(after - before, 0.015);
    EXPECT_LT(after - before, 5.0);
}

// GetFileAttributesW does not follow a link at the end of the path, so for a link this tells
// whether the link itself is there.
bool path_exists(const std::filesystem::path& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

TEST(ProcessFacts, TheExecutablePathHasLinksResolved) {
    testing::TemporaryFolder folder;
    const std::filesystem::path real = path_from_utf8(helper());
    // Programs started through a link to themselves or to their folder.
    std::vector<std::filesystem::path> started;
    const std::filesystem::path file_link = folder.path() / L"helper-link.exe";
    // The flag lets a process without administrator rights make the link where developer mode is
    // on. The path is looked up as well, so a reported success alone is not enough.
    if (CreateSymbolicLinkW(file_link.c_str(), real.c_str(),
                            SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
        path_exists(file_link)) {
        started.push_back(file_link);
    }
    const std::filesystem::path folder_link = folder.path() / L"linked folder";
    if (CreateSymbolicLinkW(
            folder_link.c_str(), real.parent_path().c_str(),
            SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
        path_exists(folder_link)) {
        started.push_back(folder_link / real.filename());
    }
    // The environment can name a folder link made beforehand, which gives the test a case even
    // where the calls above make none.
    if (const char* made = std::getenv("CORVANE_TEST_LINKED_FOLDER")) {
        const std::filesystem::path linked = path_from_utf8(made) / real.filename();
        if (path_exists(linked)) started.push_back(linked);
    }
    // With an empty list the loop below would check nothing and the test would pass, so it is
    // reported as skipped.
    if (started.empty()) GTEST_SKIP() << "no link could be made here";

    for (const auto& program : started) {
        SCOPED_TRACE(path_to_utf8(program));
        // If the program were started from its real folder, the final comparison would hold
        // without any link being resolved.
        ASSERT_NE(_wcsicmp(program.parent_path().c_str(), real.parent_path().c_str()), 0);
        const std::filesystem::path out = folder.path() / L"where.txt";
        // Removes the answer of the previous round, which could otherwise be read as this one's.
        std::filesystem::remove(out);
        ASSERT_EQ(run_and_wait({path_to_utf8(program), "where", path_to_utf8(out)}), 0);
        const std::filesystem::path reported = path_from_utf8(read_file(out));
        // Compared without regard to case, since Windows may spell the same path with different
        // capitals.
        EXPECT_EQ(_wcsicmp(reported.c_str(), real.c_str()), 0)
            << path_to_utf8(reported) << " is not " << path_to_utf8(real);
    }
}

TEST(Utf8Path, NonAsciiNamesReachTheFileSystem) {
    testing::TemporaryFolder folder;
    // Holds UTF-8 sequences of two, three and four bytes; the last becomes a surrogate pair in
    // UTF-16.
    const std::string name = "J\xC3\xB8rn \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x93\x81.txt";
    const std::filesystem::path path = folder.path() / path_from_utf8(name);
    // The unnamed stream closes at the end of the statement, so the file is complete before the
    // folder is listed.
    std::ofstream(path) << "x";
    // Listed by the wide API, the name is the one we wrote.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
        names.push_back(path_to_utf8(entry.path().filename()));
    }
    EXPECT_EQ(names, std::vector<std::string>{name});
    EXPECT_EQ(path.filename().wstring(), testing::wide(name));
    // The byte C3 opens a two-byte sequence and a space cannot continue it, so the text has to be
    // refused and not repaired.
    EXPECT_THROW(path_from_utf8("bad \xC3 utf-8"), SystemError);
}

TEST(InstanceLock, OneHolderPerNameUntilDestroyed) {
    // The process id keeps test programs running at the same time from taking each other's lock.
    const std::string name = "corvane-test-" + std::to_string(GetCurrentProcessId());
    // Held by pointer so that the lock can be released in the middle of the test.
    auto first = std::make_unique<InstanceLock>(name);
    EXPECT_TRUE(first->acquired());
    {
        InstanceLock second(name);
        EXPECT_FALSE(second.acquired());
        // A different name is free even while the first is held. This temporary lock is gone again
        // at the end of the statement.
        EXPECT_TRUE(InstanceLock(name + "-other").acquired());
    }
    // The end of `second`, which never got the lock, must not release the first holder's.
    EXPECT_FALSE(InstanceLock(name).acquired());
    first.reset();
    // Failed attempts kept no handle, so the name is free again.
    EXPECT_TRUE(InstanceLock(name).acquired());
    // Windows treats a backslash in the name of a kernel object as a namespace separator, so such
    // a name is expected to be refused.
    EXPECT_THROW(InstanceLock("a\\b"), std::invalid_argument);
    // Read up to the NUL, this would be the first lock's name.
    auto held = std::make_unique<InstanceLock>(name);
    EXPECT_THROW(InstanceLock(name + std::string("\0x", 2)), std::invalid_argument);
}

}  // namespace
}  // namespace corvane::platform
