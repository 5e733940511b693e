#include "platform/installer_start.h"

#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/os_error.h"

namespace corvane::platform {
namespace {

using ::testing::ElementsAre;

TEST(InstallerLaunchCommand, UsesPowerShellFromThisSystemsFolder) {
    wchar_t folder[MAX_PATH + 1] = {};
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH + 1);
    ASSERT_GT(length, 0u);
    const std::string expected =
        detail::narrow(folder) + "\\WindowsPowerShell\\v1.0\\powershell.exe";

    const auto command =
        installer_launch_command("C:\\Temp\\O'Neil\\Corvane-Setup-1.0.exe",
                                 {static_cast<std::int64_t>(GetCurrentProcessId())});
    ASSERT_FALSE(command.arguments.empty());
    EXPECT_EQ(command.arguments.front(), expected);
    EXPECT_EQ(command.arguments.front().substr(1, 2), ":\\");
    ASSERT_EQ(command.environment.size(), 1u);
    EXPECT_EQ(command.environment.front().value, "C:\\Temp\\O'Neil\\Corvane-Setup-1.0.exe");

    EXPECT_THAT(installer_launch_command("C:\\Temp\\setup.exe", {}).arguments,
                ElementsAre("C:\\Temp\\setup.exe"));
}

}  // namespace
}  // namespace corvane::platform
