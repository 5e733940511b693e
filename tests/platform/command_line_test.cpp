#include "platform/command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvane::platform {
namespace {

using Arguments = std::vector<std::string>;

struct JoinCase {
    Arguments arguments;
    std::string line;
};

// Every case must also split back into the same arguments.
const JoinCase JOIN_CASES[] = {
    {{R"(C:\Program Files\Corvane\CorvaneLauncher.exe)", "--quiet"},
     R"("C:\Program Files\Corvane\CorvaneLauncher.exe" --quiet)"},
    {{R"(C:\Corvane\CorvaneLauncher.exe)"}, R"(C:\Corvane\CorvaneLauncher.exe)"},
    {{"a b", "c\td"}, "\"a b\" \"c\td\""},
    {{""}, R"("")"},
    {{"a", "", "b"}, R"(a "" b)"},
    {{R"(say "hi")"}, R"("say \"hi\"")"},
    {{R"(a"b)"}, R"(a\"b)"},
    // Backslashes before a written quote are doubled, elsewhere literal.
    {{R"(a\"b)"}, R"(a\\\"b)"},
    {{R"(a\\"b)"}, R"(a\\\\\"b)"},
    {{R"(a\\b\)"}, R"(a\\b\)"},
    // Before the closing quote they are doubled too.
    {{R"(C:\my dir\)"}, R"("C:\my dir\\")"},
    {{R"(C:\my dir\\)"}, R"("C:\my dir\\\\")"},
    {{"\xC3\xBCn\xC3\xAF c\xC3\xB8"
      "d\xC3\xA9",
      "\xE6\x97\xA5\xE6\x9C\xAC"},
     "\"\xC3\xBCn\xC3\xAF c\xC3\xB8"
     "d\xC3\xA9\" \xE6\x97\xA5\xE6\x9C\xAC"},
    {{}, ""},
};

TEST(CommandLine, JoinsByTheCRuntimeRulesAndSplitsBack) {
    for (const auto& [arguments, line] : JOIN_CASES) {
        EXPECT_EQ(join_command_line(arguments), line);
        EXPECT_EQ(split_command_line(line), arguments) << line;
        EXPECT_FALSE(has_unclosed_quote(line)) << line;
    }
}

struct SplitCase {
    std::string line;
    Arguments arguments;
    bool unclosed;
};

const SplitCase SPLIT_CASES[] = {
    {"  a \t  b  ", {"a", "b"}, false},
    {"", {}, false},
    {" \t ", {}, false},
    // 2n backslashes + quote: n backslashes, the quote toggles quoting.
    {R"(\\\\"a b")", {R"(\\a b)"}, false},
    // 2n+1 backslashes + quote: n backslashes and a literal quote.
    {R"(\\\"a b)", {R"(\"a)", "b"}, false},
    {R"(a"b c"d)", {"ab cd"}, false},
    // Inside quotes a doubled quote is a literal quote that ends the quoted part.
    {R"("a""b c")", {R"(a"b)", "c"}, true},
    {R"(a"""b)", {R"(a"b)"}, false},
    {R"("" "")", {"", ""}, false},
    {R"("a b)", {"a b"}, true},
    {R"(x "say "hi)", {"x", "say hi"}, false},
};

TEST(CommandLine, SplitsHandWrittenLines) {
    for (const auto& [line, arguments, unclosed] : SPLIT_CASES) {
        EXPECT_EQ(split_command_line(line), arguments) << line;
        EXPECT_EQ(has_unclosed_quote(line), unclosed) << line;
    }
}

}  // namespace
}  // namespace corvane::platform
