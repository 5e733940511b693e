/*
 * Checks environment variables through the project's UTF-8 functions and, for comparison, through
 * the wide Windows call, then checks a few facts about the current user. An empty value and a
 * missing variable must stay distinct throughout.
 */
#include "platform/environment.h"

#include <windows.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/utf8_path.h"
#include "windows_test_support.h"

namespace corvane::platform {
namespace {

TEST(Environment, WideValuesEmptyAndMissing) {
    const std::string name = "CORVANE_TEST_\xC3\x89T\xC3\x89";
    const std::wstring wide_name = testing::wide(name);
    EXPECT_EQ(get_environment_variable(name), std::nullopt);
    for (const std::string value : {"plain", "", "n\xC3\xB8n-\xE6\x97\xA5 \xF0\x9F\x93\x81"}) {
        set_environment_variable(name, value);
        EXPECT_EQ(get_environment_variable(name), value);
        wchar_t buffer[64] = {};
        // GetEnvironmentVariableW returns 0 both for an empty value and for a missing variable, so
        // the last error tells them apart. It is cleared first so that an older error is not
        // mistaken for this call's.
        SetLastError(ERROR_SUCCESS);
        GetEnvironmentVariableW(wide_name.c_str(), buffer, 64);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS)) << "set in the process";
        EXPECT_EQ(std::wstring(buffer), testing::wide(value));
    }
    set_environment_variable(name, std::nullopt);
    EXPECT_EQ(get_environment_variable(name), std::nullopt);
}

TEST(Environment, UserFacts) {
    const auto profile = get_environment_variable("USERPROFILE");
    ASSERT_TRUE(profile.has_value());
    EXPECT_EQ(home_folder(), *profile);
    EXPECT_FALSE(current_user_login_name().empty());
    EXPECT_TRUE(std::filesystem::is_directory(path_from_utf8(runtime_folder())));
}

}  // namespace
}  // namespace corvane::platform
