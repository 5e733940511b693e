/*
 * Runs real child processes, mostly small shell scripts, to check how commands are started, waited
 * for and captured. A script reports back through its exit code, its standard output or a file in
 * a temporary folder. Detached children hand back no result, so their tests poll for that file
 * with wait_for_line. With "sh -c", the element after the script becomes $0 and the arguments
 * proper start at $1.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/system_error.h"
#include "support/environment.h"
#include "support/files.h"

namespace corvane::platform {
namespace {

using ::testing::HasSubstr;
using testing::read_file;
using testing::ScopedVariable;
using testing::TemporaryFolder;

// Waits for a detached child's file to hold a complete line.
std::string wait_for_line(const std::filesystem::path& path) {
    // 500 tries 10 ms apart give the child about five seconds; after that the placeholder text
    // fails the caller's check.
    for (int attempt = 0; attempt < 500; ++attempt) {
        const std::string text = read_file(path);
        if (!text.empty() && text.back() == '\n') return text.substr(0, text.size() - 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "(the child wrote nothing)";
}

TEST(RunAndWait, ReturnsTheExitCode) {
    // A child ended by a signal reports 128 plus the signal's number, as shells do: signal 9 gives
    // 137.
    const std::pair<std::string, int> cases[] = {
        {"exit 0", 0}, {"exit 1", 1}, {"exit 23", 23}, {"kill -9 $$", 128 + 9}};
    for (const auto& [script, code] : cases) {
        EXPECT_EQ(run_and_wait({"/bin/sh", "-c", script}), code) << script;
    }
}

TEST(RunAndWait, ChildGetsArgumentsEnvironmentAndFolderUnchanged) {
    TemporaryFolder folder;
    ScopedVariable variable("CORVANE_TEST_VALUE", "v\xC3\xA4lue with spaces");
    const std::string argument = "a \"quoted\" \\ arg\xE2\x82\xAC";
    const std::string script =
        R"sh([ "$1" = "$2" ] && [ "$CORVANE_TEST_VALUE" = "$3" ] && [ "$(pwd)" = "$4" ])sh";
    std::filesystem::path here = std::filesystem::current_path();
    // The script compares the two arguments with each other, then the variable with $3 and its
    // folder with $4; a mismatch ends it with a nonzero code.
    EXPECT_EQ(run_and_wait({"sh", "-c", script, "sh", argument, argument,
                            "v\xC3\xA4lue with spaces", here.string()}),
              0);
}

TEST(RunAndWait, ProgramThatCannotStartIsAnError) {
    TemporaryFolder folder;
    try {
        run_and_wait({folder / "missing-program"});
        FAIL() << "no error";
    } catch (const SystemError& error) {
        EXPECT_THAT(error.what(), HasSubstr("Could not start the program"));
        EXPECT_THAT(error.what(), HasSubstr(std::strerror(ENOENT)));
    }
    EXPECT_THROW(run_and_wait({}), std::invalid_argument);
}

TEST(StartDetached, RunsInItsOwnSessionWithoutOurDescriptors) {
    TemporaryFolder folder;
    const std::string out = folder / "out";
    // A descriptor that would leak into children unless closed.
    const int leaky = open((folder / "leaky").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(leaky, 3);
    // Field 6 of /proc/$$/stat is the session id. The line goes to a .tmp file that mv then
    // renames, so the final name holds it whole from the start.
    const std::string script = "if [ -e /proc/self/fd/" + std::to_string(leaky) +
                               " ]; then l=leaked; else l=clean; fi; "
                               "echo \"$l $(cut -d' ' -f6 /proc/$$/stat) $1\" > \"$2.tmp\" && "
                               "mv \"$2.tmp\" \"$2\"";
    start_detached({"sh", "-c", script, "sh", "arg with space", out});
    const std::string line = wait_for_line(out);
    close(leaky);
    const std::string our_session = std::to_string(getsid(0));
    EXPECT_THAT(line, ::testing::StartsWith("clean "));
    EXPECT_THAT(line, ::testing::EndsWith(" arg with space"));
    EXPECT_THAT(line, ::testing::Not(HasSubstr(" " + our_session + " ")));
}

TEST(StartDetached, ProgramThatCannotStartIsAnError) {
    TemporaryFolder folder;
    EXPECT_THROW(start_detached({folder / "missing-program"}), SystemError);
    EXPECT_THROW(start_detached({"corvane-no-such-program-on-path"}), SystemError);
    // A file that is there but not a program.
    testing::write_file(folder.path() / "data.txt", "text");
    std::filesystem::permissions(folder.path() / "data.txt", std::filesystem::perms(0755));
    // The execute bit is set, so the content alone stops it: the kernel refuses plain text, and
    // falling back to a shell would hide the error.
    EXPECT_THROW(start_detached({folder / "data.txt"}), SystemError);
}

TEST(Process, ArgumentHoldingANulIsRefusedAndNothingRuns) {
    TemporaryFolder folder;
    const std::string marker = folder / "ran";
    // Cut at the NUL, this would run "touch <marker>" and drop the rest.
    const std::vector<std::string> command = {"/bin/sh", "-c", "touch \"$1\"", "sh",
                                              marker + std::string("\0-ignored", 9)};
    // The length 9 given for the suffix keeps its leading NUL; built from the bare literal, the
    // string would end there and add nothing.
    EXPECT_THROW(run_and_wait(command), std::invalid_argument);
    EXPECT_THROW(start_detached(command), std::invalid_argument);
    // A detached child would run on its own time, so it gets a moment to create the marker.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(RunAndCapture, CollectsStandardOutputWithTheGivenEnvironment) {
    ScopedVariable kept("CORVANE_TEST_KEPT", "inherited");
    ScopedVariable replaced("CORVANE_TEST_REPLACED", "old");
    // The child also writes to standard error, which must stay out of the output, and reads a line
    // of input, which must not hang the call.
    const auto run = run_and_capture(
        {"/bin/sh", "-c",
         "printf '%s|%s|%s' \"$CORVANE_TEST_KEPT\" \"$CORVANE_TEST_REPLACED\" \"$NEW\"; "
         "echo noise >&2; read line; exit 3"},
        {{"CORVANE_TEST_REPLACED", "new"}, {"NEW", "it's \xE2\x80\x98quoted\xE2\x80\x99"}});
    EXPECT_EQ(run.exit_code, 3);
    EXPECT_EQ(run.output, "inherited|new|it's \xE2\x80\x98quoted\xE2\x80\x99");
    EXPECT_FALSE(run.output_cut);

    // 300000 bytes exceed a default Linux pipe's 64 KiB, so the caller cannot just stop reading at
    // 1000 and wait: head would block and the shell would not exit.
    const auto big =
        run_and_capture({"/bin/sh", "-c", "head -c 300000 /dev/zero; exit 0"}, {}, 1000);
    EXPECT_EQ(big.exit_code, 0);
    EXPECT_EQ(big.output.size(), 1000u);
    EXPECT_TRUE(big.output_cut);

    EXPECT_THROW(run_and_capture({"/nonexistent/program"}), SystemError);
    // An environment entry is split at its first "=", so "A=B=x" would set A to "B=x" instead.
    EXPECT_THROW(run_and_capture({"/bin/true"}, {{"A=B", "x"}}), std::invalid_argument);
}

TEST(StartDetached, PassesExtraVariables) {
    TemporaryFolder folder;
    const auto out = folder.path() / "out";
    start_detached({"/bin/sh", "-c", "echo \"$CORVANE_TEST_EXTRA\" > \"$0\"", out.string()},
                   {{"CORVANE_TEST_EXTRA", "a b'c"}});
    EXPECT_EQ(wait_for_line(out), "a b'c");
}

TEST(ProcessFacts, IdentityAndClock) {
    EXPECT_EQ(current_process_id(), static_cast<std::int64_t>(getpid()));
    const std::filesystem::path executable = current_executable_path();
    EXPECT_TRUE(executable.is_absolute());
    EXPECT_TRUE(std::filesystem::equivalent(executable, "/proc/self/exe"));
    const double before = monotonic_seconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double after = monotonic_seconds();
    // The lower bound allows 1 ms of slack under the sleep; the upper one also proves the unit, as
    // a count in milliseconds would give about 20.
    EXPECT_GE(after - before, 0.019);
    EXPECT_LT(after - before, 5.0);
}

}  // namespace
}  // namespace corvane::platform
