/*
 * Checks that the current user's Run key takes, gives back and loses a command through
 * set_run_value, read_run_value and delete_run_value. The fixture makes sure the key exists and
 * removes its own value before and after each test. What was written is read twice, once by
 * read_run_value and once straight from the registry by stored(), so an error that the writer and
 * the reader share would still show.
 */
#include "platform/run_value.h"

#include <windows.h>

#include <stdexcept>

#include <gtest/gtest.h>

#include "windows_test_support.h"

namespace corvane::platform {
namespace {

constexpr const wchar_t* RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

class RunValueTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fresh prefix may lack the key; the program itself never creates it.
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, nullptr, 0, KEY_READ, nullptr,
                                  &key, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        // Clears what a run that ended before TearDown may have left under the same process id. It
        // relies on deletion accepting a missing value.
        delete_run_value(name);
    }
    void TearDown() override { delete_run_value(name); }

    // The value's type and data as the registry holds them.
    std::pair<DWORD, std::wstring> stored() const {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
            return {0, L"(no key)"};
        }
        wchar_t data[1024] = {};
        DWORD type = 0;
        // One wchar_t is held back: of the 2048 bytes only 2046 are offered. The last element
        // stays zero and ends the string even if the stored data has no NUL.
        DWORD size = sizeof data - sizeof(wchar_t);
        const std::wstring wide_name = testing::wide(name);
        const LONG result = RegQueryValueExW(key, wide_name.c_str(), nullptr, &type,
                                             reinterpret_cast<BYTE*>(data), &size);
        RegCloseKey(key);
        if (result != ERROR_SUCCESS) return {0, L"(no value)"};
        return {type, std::wstring(data)};
    }

    // The accented letters are given as UTF-8 bytes, so the name itself goes through the
    // conversion to UTF-16. The process id keeps runs at the same time apart.
    std::string name = "CorvaneTest-\xC3\xA9t\xC3\xA9-" + std::to_string(GetCurrentProcessId());
};

TEST_F(RunValueTest, SetReadDeleteAndDeleteAgain) {
    EXPECT_EQ(read_run_value(name), std::nullopt);
    const std::string commands[] = {
        R"("C:\Program Files\Corvane\CorvaneLauncher\CorvaneLauncher.exe" --quiet)",
        R"(C:\Corvane\CorvaneLauncher.exe)",
        "\"C:\\Users\\J\xC3\xB8rn \xE6\x97\xA5\\CorvaneLauncher.exe\" \"say \\\"hi\\\"\" \"\"",
    };
    for (const std::string& command : commands) {
        // Each pass writes over the value of the pass before, so replacing is checked along with
        // creating.
        set_run_value(name, command);
        EXPECT_EQ(read_run_value(name), command);
        const auto [type, data] = stored();
        EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
        EXPECT_EQ(data, testing::wide(command));
    }
    delete_run_value(name);
    EXPECT_EQ(read_run_value(name), std::nullopt);
    EXPECT_EQ(stored().second, L"(no value)");
    EXPECT_NO_THROW(delete_run_value(name));
}

TEST_F(RunValueTest, NamesAndCommandsThatCannotBeStoredAreRefused) {
    // A known command is stored first, so that the checks below can tell a refusal from a write
    // that was cut short.
    set_run_value(name, R"(C:\Corvane\CorvaneLauncher.exe)");
    // The registry would read the command, or a name, only up to the NUL.
    EXPECT_THROW(set_run_value(name, std::string("C:\\other.exe\0 --quiet", 21)),
                 std::invalid_argument);
    EXPECT_EQ(stored().second, L"C:\\Corvane\\CorvaneLauncher.exe");
    // The length of 2 is needed: without it the string would end at the NUL and add nothing to the
    // name.
    const std::string cut = name + std::string("\0x", 2);
    EXPECT_THROW(set_run_value(cut, "C:\\other.exe"), std::invalid_argument);
    EXPECT_THROW(delete_run_value(cut), std::invalid_argument);
    EXPECT_THROW(read_run_value(cut), std::invalid_argument);
    EXPECT_EQ(stored().second, L"C:\\Corvane\\CorvaneLauncher.exe");
    // An empty name is the key's default value, not an entry of ours.
    EXPECT_THROW(set_run_value("", "C:\\other.exe"), std::invalid_argument);
}

TEST_F(RunValueTest, ValueOfAnotherTypeIsNoCommand) {
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
    const DWORD number = 7;
    const std::wstring wide_name = testing::wide(name);
    RegSetValueExW(key, wide_name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                   sizeof number);
    RegCloseKey(key);
    EXPECT_EQ(read_run_value(name), std::nullopt);
}

}  // namespace
}  // namespace corvane::platform
