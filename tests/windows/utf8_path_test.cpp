/*
 * Checks the conversion between Windows paths and UTF-8 text in both directions, first on strings
 * alone and then on a real file. The file test matters because NTFS takes names that are not valid
 * UTF-16, and such a name must still open its file after the round trip.
 */
#include "platform/utf8_path.h"

#include <windows.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/system_error.h"
#include "windows_test_support.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

// Texts round-trip; a lone surrogate keeps its three-byte form both ways, so
// a name that holds one still names its file.
TEST(Utf8Path, TextsAndLoneSurrogatesRoundTrip) {
    // A lone surrogate is encoded as any other three-byte value: 0xD800 splits into the bits 1101,
    // 100000 and 000000, which gives ED A0 80.
    const struct {
        std::wstring wide;
        std::string utf8;
    } cases[] = {
        {L"plain", "plain"},
        {L"\u00e9t\u00e9 \u65e5", "\xC3\xA9t\xC3\xA9 \xE6\x97\xA5"},
        {L"\U0001F4C1", "\xF0\x9F\x93\x81"},
        {std::wstring(L"bad") + wchar_t(0xD800) + L".txt", "bad\xED\xA0\x80.txt"},
        {std::wstring(1, wchar_t(0xDC01)), "\xED\xB0\x81"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(path_to_utf8(fs::path(c.wide)), c.utf8);
        EXPECT_EQ(path_from_utf8(c.utf8).native(), c.wide);
    }
    // Anything else that is not UTF-8 is refused, never guessed at.
    for (const std::string bad :
         {"\xFF", "\xC0\x80", "\xE0\x80\x80", "a\xC3", "\xF4\x90\x80\x80"}) {
        // In order: a byte that never occurs in UTF-8, two overlong forms of zero, a sequence cut
        // off after its first byte, and 0x110000, one past the last code point.
        EXPECT_THROW(path_from_utf8(bad), SystemError) << bad.size();
    }
}

TEST(Utf8Path, ANameWithALoneSurrogateStillNamesItsFile) {
    testing::TemporaryFolder folder;
    const std::wstring name = std::wstring(L"bad") + wchar_t(0xD800) + L".txt";
    const fs::path file = folder.path() / name;
    const HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) GTEST_SKIP() << "this file system takes no such name";
    CloseHandle(handle);
    for (const auto& entry : fs::directory_iterator(folder.path())) {
        const std::string text = path_to_utf8(entry.path());
        EXPECT_TRUE(fs::exists(path_from_utf8(text)));
    }
}

}  // namespace
}  // namespace corvane::platform
