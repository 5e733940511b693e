/*
 * Checks the command built to start an installer and the hold kept on the installer's file until
 * it runs. The first test compares the command with a path computed from the system folder,
 * without starting anything. The other two work on real files in a temporary folder: one probes a
 * held file with plain Win32 calls, the other hands the held handle to a child process and watches
 * when the file can be deleted. The child is child_helper.exe, which has to sit in the same folder
 * as the test program.
 */
#include "platform/installer_start.h"

#include <windows.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/system_error.h"
#include "platform/utf8_path.h"
#include "windows_test_support.h"

namespace corvane::platform {
namespace {

using ::testing::ElementsAre;

TEST(InstallerLaunchCommand, UsesPowerShellFromThisSystemsFolder) {
    wchar_t folder[MAX_PATH + 1] = {};
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH + 1);
    ASSERT_GT(length, 0u);
    const std::string expected =
        detail::narrow(folder) + "\\WindowsPowerShell\\v1.0\\powershell.exe";

    // The apostrophe in O'Neil would end a single-quoted PowerShell string. The path is therefore
    // expected as the value of the one extra environment variable, character for character.
    const auto command =
        installer_launch_command("C:\\Temp\\O'Neil\\Corvane-Setup-1.0.exe",
                                 {static_cast<std::int64_t>(GetCurrentProcessId())});
    ASSERT_FALSE(command.arguments.empty());
    EXPECT_EQ(command.arguments.front(), expected);
    // A full path with a drive letter, such as C:\Windows, has ":\" at positions 1 and 2. A bare
    // program name, which would be looked up in the search path, fails here.
    EXPECT_EQ(command.arguments.front().substr(1, 2), ":\\");
    ASSERT_EQ(command.environment.size(), 1u);
    EXPECT_EQ(command.environment.front().value, "C:\\Temp\\O'Neil\\Corvane-Setup-1.0.exe");

    // With no process to wait for, the command is the installer alone and PowerShell is not
    // involved.
    EXPECT_THAT(installer_launch_command("C:\\Temp\\setup.exe", {}).arguments,
                ElementsAre("C:\\Temp\\setup.exe"));
}

std::string helper() {
    return path_to_utf8(path_from_utf8(current_executable_path()).parent_path() /
                        "child_helper.exe");
}

// Shares reading, writing and deleting, so a sharing violation comes from what the holder of the
// file denies and not from what this call denies.
HANDLE open_for(const std::wstring& path, DWORD access) {
    return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// While the installer is held, a process of the same user can read it (as
// the installer's start does) but not write, replace, rename or delete it.
TEST(HeldInstaller, NobodyChangesTheFileWhileItIsHeld) {
    testing::TemporaryFolder folder;
    const std::filesystem::path path = folder.path() / L"Corvane-Setup-9.9.9.exe";
    const std::filesystem::path other = folder.path() / L"other.exe";
    corvane::testing::write_file(path, "MZ checked");
    corvane::testing::write_file(other, "MZ other");
    {
        HeldInstaller held(path_to_utf8(path));
        char buffer[64] = {};
        // The first read takes all 10 bytes and moves the position to the end, so the second read
        // returns 0 instead of the same bytes again.
        EXPECT_EQ(std::string(buffer, held.read(buffer, sizeof buffer)), "MZ checked");
        EXPECT_EQ(held.read(buffer, sizeof buffer), 0u);

        EXPECT_EQ(open_for(path.wstring(), GENERIC_WRITE), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        EXPECT_FALSE(DeleteFileW(path.c_str()));
        EXPECT_FALSE(MoveFileExW(other.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING));
        EXPECT_FALSE(MoveFileExW(path.c_str(), (folder.path() / L"moved.exe").c_str(), 0));
        // This reader shares reading only. Windows grants that only if no open handle has write or
        // delete access, so it also shows that the hold itself asks for nothing beyond reading.
        const HANDLE reader = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(reader, INVALID_HANDLE_VALUE);
        if (reader != INVALID_HANDLE_VALUE) CloseHandle(reader);
    }
    EXPECT_EQ(corvane::testing::read_file(path), "MZ checked");
    // The same replacement that failed inside the block now succeeds, so the hold was what stopped
    // it.
    EXPECT_TRUE(MoveFileExW(other.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_THROW(HeldInstaller(path_to_utf8(folder.path() / L"missing.exe")), SystemError);
}

// The started process inherits the held file and keeps it held after this
// program has let go of it, until it ends.
TEST(HeldInstaller, TheStartedWaiterKeepsTheFileHeld) {
    testing::TemporaryFolder folder;
    const std::filesystem::path path = folder.path() / L"Corvane-Setup-9.9.9.exe";
    corvane::testing::write_file(path, "MZ checked");
    {
        const HeldInstaller held(path_to_utf8(path));
        // The child has to be started while `held` is alive, because it inherits that handle. The
        // end of the block then closes this program's handle and leaves the child's as the only
        // one.
        start_detached_with_file({helper(), "sleep", "1500"}, {}, held.native());
    }
    EXPECT_FALSE(DeleteFileW(path.c_str())) << "the waiter let go of the file at once";
    bool deleted = false;
    // Tries for up to 200 times 50 ms, about 10 seconds, because the handle goes away only when
    // the child ends.
    for (int attempt = 0; attempt < 200 && !deleted; ++attempt) {
        Sleep(50);
        deleted = DeleteFileW(path.c_str()) != 0;
    }
    EXPECT_TRUE(deleted) << "the file stayed held after the waiter ended";
}

}  // namespace
}  // namespace corvane::platform
