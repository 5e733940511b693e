/*
 * Tests the launcher's restart policy and command line without starting a process or waiting.
 * ScriptedSystem gives main() callbacks for running, telling the time and sleeping that share one
 * made-up clock, and records the commands and pauses for the tests to compare. The remaining tests
 * cover stop requests, exit codes and how the main program's path is found, also through a link on
 * disk.
 */
#include "launcher/launcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/process.h"

namespace corvane::launcher {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;

// One run of the stand-in child: how long it lasts and how it ends.
struct Run {
    double seconds;
    int exit_code;
    // Makes the run throw instead of returning exit_code; the clock has still moved on by seconds.
    bool fails_to_start = false;
};

// A child and clock driven by a script of runs; nothing really waits.
class ScriptedSystem {
public:
    explicit ScriptedSystem(std::vector<Run> script) : script_(std::move(script)) {}

    // The callbacks capture this, so the object must outlive the System it returns.
    System system() {
        return System{
            [this](const std::vector<std::string>& arguments) {
                // Recording comes first, so the count includes the current start and its run sits
                // at index size() - 1.
                commands.push_back(arguments);
                if (commands.size() > script_.size()) {
                    ADD_FAILURE() << "started more often than scripted";
                    // A clean exit ends the loop, so a policy that restarts too often fails the
                    // test instead of running forever.
                    return 0;
                }
                const Run& run = script_[commands.size() - 1];
                now_ += run.seconds;
                if (run.fails_to_start) {
                    throw std::runtime_error("The program could not be started.");
                }
                return run.exit_code;
            },
            [this] { return now_; },
            [this](double seconds) {
                sleeps.push_back(seconds);
                // Pauses move the same clock as runs, so a pause wrongly counted as run time
                // changes the number of starts.
                now_ += seconds;
            },
        };
    }

    std::vector<std::vector<std::string>> commands;
    std::vector<double> sleeps;

private:
    std::vector<Run> script_;
    double now_ = 1000.0;
};

struct LoopCase {
    const char* name;
    std::vector<Run> script;
    // Counts the first start too, so it must be at least 1: the test subtracts one to get the
    // number of pauses.
    std::size_t expected_starts;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LoopCase.
void PrintTo(const LoopCase& c, std::ostream* out) {
    *out << c.name;
}

class RestartLoopTest : public ::testing::TestWithParam<LoopCase> {};

TEST_P(RestartLoopTest, StartsTheChildAsOftenAsThePolicyAllows) {
    const LoopCase& c = GetParam();
    ScriptedSystem scripted(c.script);
    main({}, scripted.system());
    EXPECT_EQ(scripted.commands.size(), c.expected_starts);
    // A pause before every restart, and only then.
    EXPECT_EQ(scripted.sleeps.size(), c.expected_starts - 1);
    // Each also accepts an empty list, so the size check above is what covers cases with a single
    // start.
    EXPECT_THAT(scripted.sleeps, Each(double(RESTART_DELAY_SECONDS)));
}

// The second quick failure in a row ends the loop; a run of 15 seconds or more clears the count.
// With runs of 1, 20, 1 and 1 seconds, all failing, the count goes 1, 0, 1, 2, so the loop gives
// up after four starts. The case names become test names and may hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Policy, RestartLoopTest,
    ::testing::Values(
        LoopCase{"CleanExitEndsAtOnce", {{0.5, 0}}, 1},
        LoopCase{"UpdateExitEndsAtOnce", {{0.5, 23}}, 1},
        LoopCase{"CleanExitAfterFailuresEnds", {{1, 1}, {100, 0}}, 2},
        LoopCase{"TwoQuickFailuresEndAfterTheSecondStart", {{1, 1}, {2, -1073741819}}, 2},
        // The pause before the second start must not count as run time.
        LoopCase{"QuickMeansTheRunOnly", {{12, 2}, {12, 2}}, 2},
        LoopCase{"ExactlyFifteenSecondsIsNotQuick", {{15, 1}, {1, 1}, {1, 1}}, 3},
        LoopCase{"LongRunResetsTheCount", {{1, 1}, {20, 1}, {1, 1}, {1, 0}}, 4},
        LoopCase{"QuickLongQuickQuickGivesUp", {{1, 1}, {20, 1}, {1, 1}, {1, 1}}, 4},
        LoopCase{"LongFailuresRestartWithoutLimit",
                 {{30, 3}, {30, 3}, {30, 3}, {30, 3}, {30, 3}, {1, 23}},
                 6},
        LoopCase{"ChildThatCannotStartGivesUpAfterTwoAttempts", {{0, 0, true}, {0, 0, true}}, 2}),
    [](const ::testing::TestParamInfo<LoopCase>& info) { return std::string(info.param.name); });

TEST(RestartLoop, EveryStartGetsTheLauncherPidThenThePassedArguments) {
    // A quick failure, a long one and a clean exit give three starts without reaching the limit.
    ScriptedSystem scripted({{1, 1}, {20, 1}, {1, 0}});
    main({"--quiet", "two words", ""}, scripted.system());

    // main() runs inside this test program, so its path and process id are the ones expected.
    const std::vector<std::string> expected{main_program_path(platform::current_executable_path()),
                                            "--launcher-pid",
                                            std::to_string(platform::current_process_id()),
                                            "--quiet",
                                            "two words",
                                            ""};
    // The count is asserted first because Each would pass with no commands at all.
    ASSERT_EQ(scripted.commands.size(), 3u);
    EXPECT_THAT(scripted.commands, Each(expected));
}

TEST(RestartLoop, AStopRequestWaitsForTheChildButNeverRestartsIt) {
    ScriptedSystem scripted({{1, 143}});
    System system = scripted.system();
    // Turns true once the first start is recorded, so that run takes place, and its exit code 143
    // would otherwise lead to a restart.
    system.stop_requested = [&scripted] { return !scripted.commands.empty(); };
    main({}, system);
    EXPECT_EQ(scripted.commands.size(), 1u);
    EXPECT_TRUE(scripted.sleeps.empty());

    // With an empty script any start would be reported as a failure; the request already stands
    // before the first one.
    ScriptedSystem before_start({});
    System stopped = before_start.system();
    stopped.stop_requested = [] { return true; };
    main({}, stopped);
    EXPECT_TRUE(before_start.commands.empty());
}

TEST(ShouldRestart, OnlyCleanAndUpdateExitsEndTheLauncher) {
    EXPECT_FALSE(should_restart(0));
    EXPECT_FALSE(should_restart(23));
    // 22 and 24 are the neighbours of the update exit 23, so a range check in place of an exact
    // match would fail here.
    for (int code : {1, 2, 3, 22, 24, 255, -1}) {
        EXPECT_TRUE(should_restart(code)) << code;
    }
}

// The path goes up from the launcher's file and folder, then down into Corvane; the paths used
// here need not exist.
TEST(Command, FindsTheMainProgramBesideTheLauncherFolder) {
    EXPECT_EQ(main_program_path("/opt/Palisor Apps/CorvaneLauncher/CorvaneLauncher"),
              "/opt/Palisor Apps/Corvane/Corvane");
    EXPECT_THAT(command("/opt/x/CorvaneLauncher/CorvaneLauncher", 4711, {"--quiet"}),
                ElementsAre("/opt/x/Corvane/Corvane", "--launcher-pid", "4711", "--quiet"));
}

TEST(Command, ALauncherReachedThroughALinkFindsTheRealMainProgram) {
    namespace fs = std::filesystem;
    const fs::path temp =
        fs::temp_directory_path() /
        ("corvane-launcher-link-" + std::to_string(platform::current_process_id()));
    fs::remove_all(temp);
    fs::create_directories(temp / "real" / "CorvaneLauncher");
    // The temporary stream closes at the end of the statement, so the file is complete before its
    // path is resolved.
    std::ofstream(temp / "real" / "CorvaneLauncher" / "CorvaneLauncher") << "x";
    fs::create_directory_symlink(temp / "real", temp / "linked");

    const std::string through_link =
        resolved_path((temp / "linked" / "CorvaneLauncher" / "CorvaneLauncher").string());
    // The expected path is resolved as well, since the temporary folder may itself lie behind a
    // link.
    EXPECT_EQ(main_program_path(through_link),
              (fs::canonical(temp / "real") / "Corvane" / "Corvane").string());
    fs::remove_all(temp);
}

}  // namespace
}  // namespace corvane::launcher
