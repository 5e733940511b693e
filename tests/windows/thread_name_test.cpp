/*
 * Gives a new thread a name and asks Windows for it again, to see that the whole name arrives,
 * also beyond ASCII.
 */
#include "platform/thread_name.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "windows_test_support.h"

namespace corvane::platform {
namespace {

// The thread's description, or nothing when this Windows cannot tell.
std::optional<std::wstring> description_in_new_thread(const std::string& name) {
    using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    // Looked up at run time because older Windows has no such function, and a direct call would
    // keep the program from loading there.
    const auto get_description = reinterpret_cast<GetDescription>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    if (get_description == nullptr) {
        return std::nullopt;
    }
    std::optional<std::wstring> seen;
    // A thread of its own leaves the test runner's name alone. The join makes it safe to capture
    // by reference and to read the result afterwards.
    std::thread([&] {
        set_current_thread_name(name);
        PWSTR text = nullptr;
        if (SUCCEEDED(get_description(GetCurrentThread(), &text)) && text != nullptr) {
            seen = text;
            LocalFree(text);
        }
    }).join();
    return seen;
}

TEST(ThreadName, SetsTheThreadDescriptionInFull) {
    const auto seen = description_in_new_thread("monitoring-start");
    if (!seen) {
        GTEST_SKIP() << "this Windows keeps no thread descriptions";
    }
    EXPECT_EQ(*seen, L"monitoring-start");
    EXPECT_EQ(description_in_new_thread("\xC3\xA9t\xC3\xA9").value_or(L"?"),
              testing::wide("\xC3\xA9t\xC3\xA9"));
}

}  // namespace
}  // namespace corvane::platform
