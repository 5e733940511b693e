/*
 * Pins down how version texts are read, ordered and turned into an installer file name, and when
 * the daily update check is due. Most tests walk a table of cases and print the row's input on
 * failure. Version pieces are held as digit strings, so their length has no numeric limit.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/update/update.h"

namespace corvane::update {
namespace {

using namespace std::chrono;

// A piece keeps only its digits, so "3-beta4" reads as "34"; a piece without digits becomes "0",
// and leading zeros are dropped.
TEST(ParseVersion, ReadsDigitRunsOfEachPiece) {
    const std::string huge(400, '9');
    const struct {
        std::string text;
        Version expected;
    } cases[] = {
        {"0.3.22", {"0", "3", "22"}},
        {"  1.2.3-beta4\t", {"1", "2", "34"}},
        {"v2", {"2"}},
        {"", {"0"}},
        {"1..x", {"1", "0", "0"}},
        {"007.010", {"7", "10"}},
        {huge + ".1", {huge, "1"}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.expected) << c.text;
}

TEST(CompareVersions, ComparesAsNumberSequences) {
    const std::string huge(40, '9');  // far beyond 64 bits
    // huge.substr(1) has 39 nines, so appending "8" gives a 40-digit number one below huge. The
    // rows thus cover numbers of different and of equal length.
    const struct {
        std::string offered;
        std::string current;
        bool newer;
    } cases[] = {
        {"0.3.22", "0.3.22", false},
        {"1.2.0", "1.2", true},
        {"1.2", "1.2.0", false},
        {"0.3.3", "0.3.22", false},
        {"0.3.22", "0.3.3", true},
        {"v2", "1.9.9", true},
        {"1.02", "1.2", false},
        {huge, "1", true},
        {"1." + huge, "1." + huge.substr(1), true},
        {"1." + huge.substr(1) + "8", "1." + huge, false},
        {"", "0", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_newer_version(c.offered, c.current), c.newer)
            << c.offered << " vs " << c.current;
    }
}

TEST(InstallerFileName, KeepsOnlyTheVersionDigitsAndDots) {
    EXPECT_EQ(installer_file_name("0.4.0"), "Corvane-Setup-0.4.0.exe");
    EXPECT_EQ(installer_file_name("1.2.3-beta4"), "Corvane-Setup-1.2.34.exe");
    EXPECT_EQ(installer_file_name("../x:y\\z.bat"), "Corvane-Setup-0.0.0.0.exe");
    EXPECT_EQ(installer_file_name(""), "Corvane-Setup-0.exe");
}

// The limits differ by one step: exactly 24 hours in the past is due, exactly 24 hours ahead is
// not. An empty or unreadable time is due.
TEST(UpdateCheckDue, DailyWithAStoredTimeInEitherDirection) {
    const UtcTime now = UtcTime{sys_days{year{2026} / 12 / 20}} + hours{12};
    const auto stamp = [&](auto offset) { return format_iso_utc_offset(now + offset); };
    const struct {
        std::string stored;
        bool due;
    } cases[] = {
        {"", true},
        {"yesterday", true},
        {stamp(-hours{24}), true},
        {stamp(-(hours{23} + minutes{59})), false},
        {stamp(-minutes{1}), false},
        // A time without a zone is UTC.
        {"2026-12-19T12:00:00", true},
        {"2026-12-19T12:01:00", false},
        // A stored time in the future after a clock fault.
        {stamp(hours{2}), false},
        {stamp(hours{24}), false},
        {stamp(hours{24} + seconds{1}), true},
        {"2090-01-01T00:00:00+00:00", true},
    };
    for (const auto& c : cases) EXPECT_EQ(update_check_due(c.stored, now), c.due) << c.stored;
}

}  // namespace
}  // namespace corvane::update
