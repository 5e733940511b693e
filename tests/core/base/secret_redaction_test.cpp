#include "core/base/secret_redaction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane {
namespace {

TEST(RedactSecrets, HidesEveryOccurrenceOfEachLongEnoughSecret) {
    const struct {
        std::string text;
        std::vector<std::string> secrets;
        std::string expected;
    } cases[] = {
        {"code=abc123 and abc123", {"abc123"}, "code=[hidden] and [hidden]"},
        {"token ya29.x refresh 1//0g-xyz",
         {"ya29.x", "1//0g-xyz"},
         "token [hidden] refresh [hidden]"},
        {"short abcde stays", {"abcde", ""}, "short abcde stays"},
        {"aaaaaaaa", {"aaaaaa"}, "[hidden]aa"},
        // A secret the replacement itself contains is not found in it again.
        {"hidden, [hidden]", {"hidden"}, "[hidden], [[hidden]]"},
        {"x[hidden]y", {"[hidden]"}, "x[hidden]y"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(redact_secrets(c.text, c.secrets), c.expected) << c.text;
    }
}

}  // namespace
}  // namespace corvane
