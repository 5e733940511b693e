#include "core/base/whole_number.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace corvane {
namespace {

struct NumberCase {
    std::string text;
    std::optional<std::int64_t> expected;
};

class WholeNumber : public ::testing::TestWithParam<NumberCase> {};

TEST_P(WholeNumber, ParsesStrictly) {
    EXPECT_EQ(parse_whole_number(GetParam().text), GetParam().expected) << GetParam().text;
}

constexpr auto MAX = std::numeric_limits<std::int64_t>::max();
constexpr auto MIN = std::numeric_limits<std::int64_t>::min();

INSTANTIATE_TEST_SUITE_P(
    Cases, WholeNumber,
    ::testing::Values(
        NumberCase{"0", 0}, NumberCase{"42", 42}, NumberCase{"+7", 7}, NumberCase{"-15", -15},
        NumberCase{"007", 7}, NumberCase{"9223372036854775807", MAX},
        NumberCase{"-9223372036854775808", MIN}, NumberCase{"9223372036854775808", std::nullopt},
        NumberCase{"-9223372036854775809", std::nullopt},
        NumberCase{"99999999999999999999999", std::nullopt}, NumberCase{"", std::nullopt},
        NumberCase{"-", std::nullopt}, NumberCase{"+", std::nullopt},
        NumberCase{"+-5", std::nullopt}, NumberCase{"--5", std::nullopt},
        NumberCase{" 5", std::nullopt}, NumberCase{"5 ", std::nullopt},
        NumberCase{"1.0", std::nullopt}, NumberCase{"1e3", std::nullopt},
        NumberCase{"0x10", std::nullopt}, NumberCase{"12a", std::nullopt},
        // Non-ASCII digits (Arabic-Indic three) are not digits here.
        NumberCase{"\xD9\xA3", std::nullopt}));

TEST(WholeNumberView, StopsAtTheViewsEnd) {
    const std::string text = "123456";
    EXPECT_EQ(parse_whole_number(std::string_view(text).substr(0, 3)), 123);
}

}  // namespace
}  // namespace corvane
