#include "shared/install_layout.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace corvane::install_layout {
namespace {

using std::filesystem::path;

TEST(InstallLayout, EachProgramLiesInItsFolderBesideTheOther) {
    struct Case {
        const char* launcher;
        const char* main_program;
    };
    const Case cases[] = {
        {"/opt/Palisor Apps/CorvaneLauncher/CorvaneLauncher", "/opt/Palisor Apps/Corvane/Corvane"},
        {"/CorvaneLauncher/CorvaneLauncher", "/Corvane/Corvane"},
        {"x/CorvaneLauncher/CorvaneLauncher", "x/Corvane/Corvane"},
        {"/home/j\xC3\xB8rn/\xE6\x97\xA5/CorvaneLauncher/CorvaneLauncher",
         "/home/j\xC3\xB8rn/\xE6\x97\xA5/Corvane/Corvane"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(main_program_beside(c.launcher), path(c.main_program)) << c.launcher;
        EXPECT_EQ(launcher_beside(c.main_program), path(c.launcher)) << c.main_program;
    }
}

TEST(InstallLayout, OnlyTheInstallFolderOfTheGivenPathCounts) {
    // The folder names and the file name of the given program play no part.
    EXPECT_EQ(main_program_beside("/opt/x/Renamed/other"), path("/opt/x/Corvane/Corvane"));
    EXPECT_EQ(launcher_beside("/opt/x/Renamed/other"),
              path("/opt/x/CorvaneLauncher/CorvaneLauncher"));
    // Nothing is resolved: a caller that must follow links or ".." does so first.
    EXPECT_EQ(main_program_beside("/opt/x/../y/CorvaneLauncher/CorvaneLauncher"),
              path("/opt/x/../y/Corvane/Corvane"));
}

}  // namespace
}  // namespace corvane::install_layout
