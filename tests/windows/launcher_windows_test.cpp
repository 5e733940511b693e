// The Windows launcher: its windowless build, its main program rule with
// Windows paths, and a real run under a side-by-side layout.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "launcher/launcher.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/utf8_path.h"
#include "support/stand_in_record.h"

namespace {

namespace fs = std::filesystem;
using corvane::platform::path_from_utf8;
using corvane::platform::path_to_utf8;

// CTest hands over the programs' host paths; the host root is drive Z:.
fs::path test_program(const char* variable) {
    // An unset variable gives an empty path, which then shows up as a file that cannot be opened
    // or copied.
    auto value = corvane::platform::get_environment_variable(variable).value_or("");
    // For example, "/build/launcher.exe" becomes "Z:/build/launcher.exe", while a path that begins
    // with a drive letter passes unchanged.
    if (!value.empty() && value.front() == '/') {
        value = "Z:" + value;
    }
    return path_from_utf8(value);
}

TEST(LauncherWindows, IsBuiltForTheGuiSubsystemSoNoConsoleOpens) {
    std::ifstream in(test_program("CORVANE_TEST_LAUNCHER"), std::ios::binary);
    ASSERT_TRUE(in) << "launcher not found";
    std::uint32_t pe_offset = 0;
    // In a Windows executable the four bytes at 0x3C hold the file offset of the PE header, which
    // differs from program to program.
    in.seekg(0x3C);
    in.read(reinterpret_cast<char*>(&pe_offset), sizeof(pe_offset));
    char signature[4] = {};
    in.seekg(pe_offset);
    in.read(signature, sizeof(signature));
    // The explicit length 4 keeps the two NUL bytes in the comparison; without it the expected
    // text would end after "PE".
    ASSERT_EQ(std::string(signature, 4), std::string("PE\0\0", 4));
    // The subsystem field of the optional header.
    std::uint16_t subsystem = 0;
    // Skips the 4 signature bytes, the 20-byte file header and 68 bytes of the optional header.
    // With the PE header at 0x80 the field is at 0xDC. The distance is the same in 32-bit and
    // 64-bit programs.
    in.seekg(pe_offset + 4 + 20 + 68);
    in.read(reinterpret_cast<char*>(&subsystem), sizeof(subsystem));
    EXPECT_EQ(subsystem, 2) << "2 is the Windows GUI subsystem, 3 the console";
}

TEST(LauncherWindows, FindsCorvaneExeBesideItsFolder) {
    EXPECT_EQ(corvane::launcher::main_program_path(
                  "C:\\Program Files\\Palisor\\CorvaneLauncher\\CorvaneLauncher.exe"),
              "C:\\Program Files\\Palisor\\Corvane\\Corvane.exe");
}

using corvane::testing::read_starts;

class LauncherWindowsRun : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        temp_ = fs::temp_directory_path() /
                ("corvane-launcher-" + std::to_string(corvane::platform::current_process_id()));
        // A folder left by an earlier process with the same id would make copy_file fail, since it
        // does not overwrite by default.
        fs::remove_all(temp_);
        // The space and the non-ASCII letter make the launcher cope with both in its own path.
        const fs::path install = temp_ / path_from_utf8("Program Files \xC3\xBC");
        fs::create_directories(install / "Corvane");
        fs::create_directories(install / "CorvaneLauncher");
        fs::create_directories(temp_ / "work");
        launcher_ = install / "CorvaneLauncher" / "CorvaneLauncher.exe";
        fs::copy_file(test_program("CORVANE_TEST_LAUNCHER"), launcher_);
        fs::copy_file(test_program("CORVANE_TEST_STAND_IN"), install / "Corvane" / "Corvane.exe");
        record_ = temp_ / "record.txt";
        previous_folder_ = fs::current_path();
        fs::current_path(temp_ / "work");
    }

    void TearDown() override {
        // Windows does not delete a folder that is a process's current one, so this has to come
        // before remove_all. The path is still empty if SetUp stopped early.
        if (!previous_folder_.empty()) {
            fs::current_path(previous_folder_);
        }
        corvane::platform::set_environment_variable("CORVANE_STAND_IN_RECORD", std::nullopt);
        corvane::platform::set_environment_variable("CORVANE_STAND_IN_EXIT_CODE", std::nullopt);
        std::error_code ignored;
        // The error_code form reports a failed removal without throwing, so cleanup cannot fail
        // the test.
        fs::remove_all(temp_, ignored);
    }

    fs::path temp_;
    fs::path launcher_;
    fs::path record_;
    fs::path previous_folder_;
};

TEST_P(LauncherWindowsRun, PassesItsPidAndArgumentsThroughAndEndsWithTheMainProgram) {
    corvane::platform::set_environment_variable("CORVANE_STAND_IN_RECORD", path_to_utf8(record_));
    corvane::platform::set_environment_variable("CORVANE_STAND_IN_EXIT_CODE",
                                                std::to_string(GetParam()));
    // Arguments that only survive when the launcher reads its wide command
    // line and rejoins it by the C runtime rules.
    const std::vector<std::string> passed{
        "--quiet", "two words", "say \"hi\"", "C:\\dir\\", "\xC3\xBC\xE2\x82\xAC", ""};
    std::vector<std::string> arguments{path_to_utf8(launcher_)};
    arguments.insert(arguments.end(), passed.begin(), passed.end());

    // The launcher is expected to return 0 for both parameters: a main program ending with 23 does
    // not change the launcher's own exit code.
    EXPECT_EQ(corvane::platform::run_and_wait(arguments), 0);

    const auto starts = read_starts(record_);
    ASSERT_EQ(starts.size(), 1u);
    const auto& start = starts.front();
    // A record holds a process id, the working folder and then the arguments, so "--launcher-pid"
    // and its value bring the least size to 4. With the six passed arguments it is 10.
    ASSERT_GE(start.size(), 4u);
    // The current folder is still the work folder made in SetUp, so the launcher must not move the
    // main program to another one.
    EXPECT_EQ(start[1], path_to_utf8(fs::current_path()));
    std::vector<std::string> expected{"--launcher-pid", start[0]};
    expected.insert(expected.end(), passed.begin(), passed.end());
    EXPECT_EQ(std::vector<std::string>(start.begin() + 2, start.end()), expected);
}

INSTANTIATE_TEST_SUITE_P(ExitCodes, LauncherWindowsRun, ::testing::Values(0, 23));

}  // namespace
