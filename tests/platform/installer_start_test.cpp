/*
 * Checks how an installer is started once a list of processes has ended, and that the file run is
 * the one that was held. The Windows cases compare argument lists, script text and parsed answers
 * without running PowerShell. The POSIX cases fork short-lived children and use small shell
 * scripts as installers; each script writes to a marker file, which shows whether and when it ran.
 * A HeldInstaller is constructed first, passed to start_installer_after with the process ids, and
 * may go out of scope while a separate waiter carries on.
 */
#include "platform/installer_start.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/authenticode.h"
#include "support/files.h"

namespace corvane::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::read_file;
using testing::TemporaryFolder;

// Quote characters that end a PowerShell string (' and the curly ones), and spaces.
const std::string CRAFTED =
    "C:\\Users\\Ann O'Neil\\Temp\\CorvaneUpdate-1\\a\xE2\x80\x98 b\xE2\x80\x99; calc '.exe";
const std::string SYSTEM = "C:\\Windows\\System32";
const std::string POWERSHELL = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";

// An installer path inside an argument could be parsed as script, so it may appear only as the
// value of the one environment variable. The fragments searched for come from CRAFTED; the POSIX
// test uses the first two in its file name as well.
void expect_path_only_in_environment(const LaunchCommand& command, const std::string& path) {
    for (const auto& argument : command.arguments) {
        EXPECT_THAT(argument, Not(HasSubstr("O'Neil")));
        EXPECT_THAT(argument, Not(HasSubstr("\xE2\x80\x98")));
        EXPECT_THAT(argument, Not(HasSubstr("calc")));
    }
    ASSERT_EQ(command.environment.size(), 1u);
    EXPECT_EQ(command.environment.front().name, "CORVANE_INSTALLER_PATH");
    EXPECT_EQ(command.environment.front().value, path);
}

TEST(WaitList, KeepsPositiveIdsOnceInFirstSeenOrder) {
    EXPECT_THAT(processes_to_wait_for({0, -5, 12, 12, 40}), ElementsAre(12, 40));
    EXPECT_THAT(processes_to_wait_for({40, 12, 40}), ElementsAre(40, 12));
    EXPECT_TRUE(processes_to_wait_for({0, -1}).empty());
}

TEST(WindowsLaunchCommand, HiddenPowerShellWaitsOnTheProcessesThenStarts) {
    const auto command = detail::windows_launch_command(SYSTEM, CRAFTED, {0, -5, 12, 12, 40});
    ASSERT_EQ(command.arguments.size(), 7u);
    EXPECT_THAT(std::vector(command.arguments.begin(), command.arguments.end() - 1),
                ElementsAre(POWERSHELL, "-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden",
                            "-Command"));
    const std::string& script = command.arguments.back();
    EXPECT_THAT(script,
                HasSubstr("[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding"));
    EXPECT_THAT(script, HasSubstr("@(Get-Process -Id 12, 40)"));
    // The wait is given process objects fetched beforehand, not ids, because Windows can hand an
    // ended process's id to a new one. Wait-Process counts its timeout in seconds, so the script
    // waits at most two minutes.
    EXPECT_THAT(script, HasSubstr("Wait-Process -InputObject $waiting -Timeout 120"));
    EXPECT_THAT(script, HasSubstr("$env:CORVANE_INSTALLER_PATH"));
    // The processes are taken hold of before the wait, the installer started after it.
    EXPECT_LT(script.find("Get-Process"), script.find("Wait-Process"));
    EXPECT_LT(script.find("Wait-Process"), script.find("Process]::Start"));
    expect_path_only_in_environment(command, CRAFTED);

    // A trailing separator on the system folder changes nothing.
    EXPECT_EQ(detail::windows_launch_command(SYSTEM + "\\", CRAFTED, {7}).arguments.front(),
              POWERSHELL);
}

// Neither id is usable, so there is nothing to wait for and no shell in between. The path is then
// the program itself, not script text, and needs no environment variable.
TEST(WindowsLaunchCommand, NoIdsStartsTheInstallerAlone) {
    const auto command = detail::windows_launch_command(SYSTEM, CRAFTED, {0, -5});
    EXPECT_THAT(command.arguments, ElementsAre(CRAFTED));
    EXPECT_TRUE(command.environment.empty());
}

// The command takes no path argument; whoever runs it must set the variable. -LiteralPath keeps
// PowerShell from treating brackets in a file name as wildcards.
TEST(WindowsSignatureCommand, ReadsTheSignatureByLiteralPathFromTheEnvironment) {
    const auto command = detail::windows_signature_command(SYSTEM);
    ASSERT_EQ(command.size(), 5u);
    EXPECT_THAT(std::vector(command.begin(), command.end() - 1),
                ElementsAre(POWERSHELL, "-NoProfile", "-NonInteractive", "-Command"));
    EXPECT_THAT(command.back(), HasSubstr("[Console]::OutputEncoding"));
    EXPECT_THAT(command.back(),
                HasSubstr("Get-AuthenticodeSignature -LiteralPath $env:CORVANE_INSTALLER_PATH"));
}

TEST(WindowsSignatureAnswer, ReadsThreeLinesOrRefuses) {
    // "CN=Pal\xC3\xADsor, O=Palisor" and three DER bytes.
    const auto signature = detail::parse_windows_signature_answer(
        "Valid\r\nQ049UGFsw61zb3IsIE89UGFsaXNvcg==\r\nMAMx\r\n");
    EXPECT_EQ(signature.status, "Valid");
    EXPECT_EQ(signature.subject, "CN=Pal\xC3\xADsor, O=Palisor");
    EXPECT_EQ(signature.subject_name_der, (std::vector<std::uint8_t>{0x30, 0x03, 0x31}));
    // Empty second and third lines are accepted and give an empty subject, unlike lines that are
    // absent.
    EXPECT_EQ(detail::parse_windows_signature_answer("NotSigned\n\n\n").subject, "");

    // In order: nothing, one line, two lines, a character outside the Base64 alphabet, Base64 of a
    // length not divisible by four, a space in the status, one line of JSON, and a fourth line.
    for (const std::string bad :
         {"", "Valid\n", "Valid\nQ049\n", "Valid\nQ0!9\nMAMx\n", "Valid\nQ04\nMAMx\n",
          "Va lid\nQ049\nMAMx\n", "{\"Status\":\"Valid\"}", "Valid\nQ049\nMAMx\nextra\n"}) {
        try {
            detail::parse_windows_signature_answer(bad);
            // Reached only if the parser returned normally; an exception of another type is not
            // caught here and fails the test.
            ADD_FAILURE() << "accepted: " << bad;
        } catch (const SignatureQueryError& error) {
            EXPECT_EQ(error.kind(), SignatureQueryError::Kind::Unreadable);
        }
    }
}

TEST(PosixLaunchCommand, RunsTheInstallerAfterTheProcessesEnd) {
    TemporaryFolder folder;
    const auto marker = folder.path() / "marker";
    // A name with quotes and spaces reaches the waiter intact.
    const auto installer = folder.path() / "Ann O'Neil \xE2\x80\x98setup\xE2\x80\x99.exe";
    {
        // The inner block closes the stream, which flushes the script and matters for running it:
        // Linux refuses to execute a file that is open for writing.
        std::ofstream script(installer);
        script << "#!/bin/sh\necho ran > '" << marker.string() << "'\n";
    }
    chmod(installer.c_str(), 0700);

    // Two children that end at different times, each reaped as it ends.
    auto spawn = [](int milliseconds) {
        const pid_t pid = fork();
        if (pid == 0) {
            usleep(static_cast<useconds_t>(milliseconds) * 1000);
            _exit(0);
        }
        return pid;
    };
    const pid_t first = spawn(300);
    const pid_t second = spawn(900);
    std::thread reaper([&] {
        waitpid(first, nullptr, 0);
        waitpid(second, nullptr, 0);
    });

    const auto started = std::chrono::steady_clock::now();
    const auto command = installer_launch_command(installer.string(), {first, 0, second, first});
    expect_path_only_in_environment(command, installer.string());
    {
        const HeldInstaller held(installer.string());
        start_installer_after(held, {first, 0, second, first});
    }
    // 600 ms lies between the two ends at 300 and 900 ms, so a waiter that stopped at the first
    // process would already have run the script.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_FALSE(std::filesystem::exists(marker)) << "started while a process still ran";
    reaper.join();
    const auto ended = std::chrono::steady_clock::now();
    for (int attempt = 0; attempt < 500 && !std::filesystem::exists(marker); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(read_file(marker), "ran\n");
    // The clock starts after both forks, so the 900 ms child may end slightly less than 900 ms
    // later; 800 leaves room for that.
    EXPECT_GE(ended - started, std::chrono::milliseconds(800));
}

TEST(PosixLaunchCommand, NoIdsRunsTheInstallerAtOnce) {
    const auto command = installer_launch_command("/opt/x/setup.exe", {-1});
    EXPECT_THAT(command.arguments, ElementsAre("/opt/x/setup.exe"));
    EXPECT_THROW(HeldInstaller("/nonexistent/setup.exe"), SystemError);
}

// A process of the same user replaces the installer after its last check,
// while the waiter still waits or just before a direct start: the file that
// was held runs, never the one put in its place, and a link is not opened.
TEST(HeldInstaller, RunsTheFileItHoldsWhateverThePathNamesLater) {
    TemporaryFolder folder;
    const auto marker = folder.path() / "ran";
    const auto installer = folder.path() / "Corvane-Setup-9.9.9.exe";
    const auto write_script = [&](const std::filesystem::path& path, const std::string& who) {
        std::ofstream(path) << "#!/bin/sh\necho " << who << " >> '" << marker.string() << "'\n";
        chmod(path.c_str(), 0700);
    };
    // The rename puts a different file under the path and leaves the held one unchanged. Writing
    // to the path directly would have altered the held file itself.
    const auto swap_in = [&](const std::string& who) {
        const auto other = folder.path() / ("other-" + who);
        write_script(other, who);
        std::filesystem::rename(other, installer);
    };
    // Polls for up to 5 s (500 times 10 ms). On timeout it returns what there is, so the caller's
    // comparison shows it.
    const auto wait_for_lines = [&](std::size_t lines) {
        for (int attempt = 0; attempt < 500; ++attempt) {
            const std::string text = read_file(marker);
            if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) {
                return text;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return read_file(marker);
    };

    // Swapped while the waiter waits for a process.
    write_script(installer, "checked");
    const pid_t busy = fork();
    if (busy == 0) {
        usleep(500 * 1000);
        _exit(0);
    }
    std::thread reaper([busy] { waitpid(busy, nullptr, 0); });
    {
        HeldInstaller held(installer.string());
        std::string bytes(4096, '\0');
        bytes.resize(held.read(bytes.data(), bytes.size()));
        EXPECT_EQ(bytes, read_file(installer));
        struct stat info {};
        ASSERT_EQ(stat(installer.c_str(), &info), 0);
        // write_script set 0700, so 0500 shows that holding the file took away its owner's write
        // permission.
        EXPECT_EQ(info.st_mode & 0777, 0500u) << "held read-only and runnable";
        const auto command = installer_launch_command(held, {busy});
        // The waiter gets a name for the open descriptor, not the path, so a later rename cannot
        // redirect it. Descriptor 7, for example, gives /proc/self/fd/7; since self means the
        // process that looks it up, the waiter needs that descriptor open under the same number.
        EXPECT_EQ(command.environment.front().value,
                  "/proc/self/fd/" + std::to_string(held.native()));
        start_installer_after(held, {busy});
    }
    swap_in("swapped-while-waiting");
    reaper.join();
    EXPECT_EQ(wait_for_lines(1), "checked\n");

    // Swapped between the check and a direct start.
    std::filesystem::remove(marker);
    // The path now names the swapped-in file, which is still 0700, so it can be rewritten in
    // place.
    write_script(installer, "checked");
    {
        const HeldInstaller held(installer.string());
        swap_in("swapped-before-start");
        start_installer_after(held, {});
    }
    EXPECT_EQ(wait_for_lines(1), "checked\n");

    const auto link = folder.path() / "link.exe";
    std::filesystem::create_symlink(installer, link);
    EXPECT_THROW(HeldInstaller(link.string()), SystemError);
}

}  // namespace
}  // namespace corvane::platform
