#include "core/base/iso_time.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

using namespace std::chrono;

// 2026-12-20 08:15:30 UTC plus `micro` microseconds.
UtcTime at(long long micro = 0) {
    return UtcTime{sys_days{year{2026} / 12 / 20}} + hours{8} + minutes{15} + seconds{30} +
           microseconds{micro};
}

TEST(IsoTimeFormat, SixDigitsOrNone) {
    EXPECT_EQ(format_iso_utc_offset(at(123456)), "2026-12-20T08:15:30.123456+00:00");
    EXPECT_EQ(format_iso_utc_offset(at(1)), "2026-12-20T08:15:30.000001+00:00");
    EXPECT_EQ(format_iso_utc_offset(at()), "2026-12-20T08:15:30+00:00");
    EXPECT_EQ(format_iso_utc_z(at(500000)), "2026-12-20T08:15:30.500000Z");
    EXPECT_EQ(format_iso_utc_z(at()), "2026-12-20T08:15:30Z");
    EXPECT_EQ(format_iso_utc_z(UtcTime{sys_days{year{1969} / 12 / 31}} + hours{23}),
              "1969-12-31T23:00:00Z");
}

struct ParseCase {
    std::string text;
    std::optional<UtcTime> expected;
};

class IsoTimeParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(IsoTimeParse, Reads) {
    EXPECT_EQ(parse_iso_time(GetParam().text), GetParam().expected) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IsoTimeParse,
    ::testing::Values(
        // 0 to 6 fraction digits.
        ParseCase{"2026-12-20T08:15:30", at()}, ParseCase{"2026-12-20T08:15:30.1", at(100000)},
        ParseCase{"2026-12-20T08:15:30.12", at(120000)},
        ParseCase{"2026-12-20T08:15:30.123", at(123000)},
        ParseCase{"2026-12-20T08:15:30.1234", at(123400)},
        ParseCase{"2026-12-20T08:15:30.12345", at(123450)},
        ParseCase{"2026-12-20T08:15:30.123456", at(123456)},
        // Zones: Z, offsets in three spellings; a positive offset is ahead of UTC.
        ParseCase{"2026-12-20T08:15:30Z", at()},
        ParseCase{"2026-12-20T08:15:30.5+00:00", at(500000)},
        ParseCase{"2026-12-20T10:15:30+02:00", at()}, ParseCase{"2026-12-20T10:45:30+0230", at()},
        ParseCase{"2026-12-20T03:15:30-05", at()}, ParseCase{"2026-12-19T23:15:30-09:00", at()},
        // Rejected.
        ParseCase{"2026-12-20T08:15:30.1234567", std::nullopt},
        ParseCase{"2026-12-20T08:15:30.", std::nullopt},
        ParseCase{"2026-12-20 08:15:30", std::nullopt}, ParseCase{"2026-12-20T08:15", std::nullopt},
        ParseCase{"2026-12-20", std::nullopt}, ParseCase{"2026-02-30T08:15:30", std::nullopt},
        ParseCase{"2026-13-01T08:15:30", std::nullopt},
        ParseCase{"2026-12-20T24:00:00", std::nullopt},
        ParseCase{"2026-12-20T08:60:00", std::nullopt},
        ParseCase{"2026-12-20T08:15:30+24:00", std::nullopt},
        ParseCase{"2026-12-20T08:15:30+02:", std::nullopt},
        ParseCase{"2026-12-20T08:15:30Zjunk", std::nullopt},
        ParseCase{"2026-12-20T08:15:30 ", std::nullopt}, ParseCase{"", std::nullopt},
        ParseCase{"not a time", std::nullopt}));

TEST(IsoTimeRoundTrip, WriterOutputReadsBack) {
    for (const long long micro : {0LL, 1LL, 999999LL, 250000LL}) {
        EXPECT_EQ(parse_iso_time(format_iso_utc_offset(at(micro))), at(micro));
        EXPECT_EQ(parse_iso_time(format_iso_utc_z(at(micro))), at(micro));
    }
    const UtcTime now = utc_now();
    EXPECT_EQ(parse_iso_time(format_iso_utc_offset(now)), now);
}

}  // namespace
}  // namespace corvane
