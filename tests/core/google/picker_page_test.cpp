/*
 * Checks the text of the picker page without a server. One configuration full of script ends, HTML
 * signs and line separators goes first through config_script_literal, where the literal must hold
 * none of them raw and still parse back to the same values, and then through picker_page, where
 * the same literal must stand in the page beside the escaped loader address and nonce. Counting
 * the script tags shows that no value opened or closed one.
 */
#include "core/google/picker_page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace corvane::picker {
namespace {

using ::testing::HasSubstr;

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// The token is split after \xA8 because a hex escape takes every hex digit that follows, and the
// "e" of "en" would become part of it.
const PickerConfig hostile{
    "key</script><script>alert(1)</script>",
    "12<!--34&amp;",
    "tok\xE2\x80\xA8"
    "en\xE2\x80\xA9\"\\'>",
};

TEST(PickerPage, ConfigurationCannotEndTheScriptAndReadsBackUnchanged) {
    const std::string literal = config_script_literal(hostile);
    for (std::string forbidden : {"<", ">", "&", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
        EXPECT_EQ(literal.find(forbidden), std::string::npos) << forbidden;
    }
    EXPECT_THAT(literal, HasSubstr(R"(key\u003c/script\u003e)"));
    EXPECT_THAT(literal, HasSubstr(R"(12\u003c!--34\u0026amp;)"));
    EXPECT_THAT(literal, HasSubstr(R"(tok\u2028en\u2029\"\\'\u003e)"));

    // An ordered_json keeps the keys as written, so stepping the iterator checks their order as
    // well as their values.
    auto parsed = nlohmann::ordered_json::parse(literal);
    ASSERT_EQ(parsed.size(), 3u);
    auto key = parsed.begin();
    EXPECT_EQ(key.key(), "apiKey");
    EXPECT_EQ(*key, hostile.api_key);
    ++key;
    EXPECT_EQ(key.key(), "projectNumber");
    EXPECT_EQ(*key, hostile.project_number);
    ++key;
    EXPECT_EQ(key.key(), "accessToken");
    EXPECT_EQ(*key, hostile.access_token);

    // A lone lead byte or a different three-byte character is left alone.
    EXPECT_EQ(escape_json_for_script("\"\xE2\x80\xA7\xE2\""), "\"\xE2\x80\xA7\xE2\"");
    // Broken UTF-8 in a value still gives a page.
    EXPECT_NO_THROW(config_script_literal({"k\xFF", "1", "t"}));
}

TEST(PickerPage, HoldsTheLoaderTextsAndOneInlineScript) {
    const std::string page =
        picker_page(hostile, "http://127.0.0.1:9/js/api.js?a=1&b=\"2\"", "nonce</script>");
    EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
    EXPECT_THAT(page, HasSubstr("<title>Choose Google Drive folder</title>"));
    EXPECT_THAT(page, HasSubstr("<h2>Choose a Google Drive destination folder</h2>"));
    EXPECT_THAT(page, HasSubstr(R"(<p id="status">Loading Google Drive...</p>)"));
    EXPECT_THAT(page, HasSubstr("Folder selected. You can close this tab."));
    EXPECT_THAT(page, HasSubstr("The folder could not be sent to Corvane. Please choose again."));
    EXPECT_THAT(page, HasSubstr(R"(font-family: "Segoe UI", sans-serif; font-size: 16px;)"));
    EXPECT_THAT(page, HasSubstr("margin: 3rem; color: #202124;"));
    EXPECT_THAT(page, HasSubstr("#status { color: #5f6368; }"));
    EXPECT_THAT(
        page,
        HasSubstr(
            R"(<script src="http://127.0.0.1:9/js/api.js?a=1&amp;b=&quot;2&quot;"></script>)"));
    EXPECT_THAT(page, HasSubstr("var config = " + config_script_literal(hostile) + ";"));
    // The nonce stands as a string the post sends in its header.
    EXPECT_THAT(page, HasSubstr(R"(var nonce = "nonce\u003c/script\u003e";)"));
    EXPECT_THAT(page, HasSubstr(R"("X-Picker-Nonce": nonce)"));
    // The loader's tag and the inline script: the values added none.
    EXPECT_EQ(count_of(page, "</script>"), 2u);
    // Without the closing bracket this also matches the loader's tag, which carries a src
    // attribute.
    EXPECT_EQ(count_of(page, "<script"), 2u);
}

}  // namespace
}  // namespace corvane::picker
