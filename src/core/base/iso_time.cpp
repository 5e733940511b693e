/*
 * Converts between microsecond UTC times and ISO 8601 text, and formats the local time for
 * display. Both writers share format_utc and differ only in the zone suffix. The parser moves one
 * position through the text from left to right, and any mismatch, value out of range or leftover
 * character makes it return nothing.
 */
#include "core/base/iso_time.h"

#include <cstdio>
#include <ctime>

namespace corvane {
namespace {

using namespace std::chrono;

std::string format_utc(UtcTime time, std::string_view zone) {
    // floor rounds to the earlier day even before 1970, which keeps the time of day from going
    // negative.
    const auto day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss clock{time - day};
    const long long micro = clock.subseconds().count();
    char buffer[64];
    int length = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02lld:%02lld:%02lld",
                               static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                               static_cast<unsigned>(date.day()),
                               static_cast<long long>(clock.hours().count()),
                               static_cast<long long>(clock.minutes().count()),
                               static_cast<long long>(clock.seconds().count()));
    std::string out(buffer, static_cast<std::size_t>(length));
    if (micro != 0) {
        length = std::snprintf(buffer, sizeof buffer, ".%06lld", micro);
        out.append(buffer, static_cast<std::size_t>(length));
    }
    out += zone;
    return out;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Reads exactly `count` digits at `pos`.
bool read_digits(std::string_view text, std::size_t& pos, std::size_t count, int& value) {
    // On failure `pos` stays where it was, though `value` may already hold some of the digits.
    if (pos + count > text.size()) return false;
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (!is_digit(c)) return false;
        value = value * 10 + (c - '0');
    }
    pos += count;
    return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
    // A mismatch does not move `pos`, so a caller may also use this to skip an optional character.
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
}

}  // namespace

std::string format_iso_utc_offset(UtcTime time) {
    return format_utc(time, "+00:00");
}

std::string format_iso_utc_z(UtcTime time) {
    return format_utc(time, "Z");
}

std::optional<UtcTime> parse_iso_time(std::string_view text) {
    std::size_t pos = 0;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    // Field widths are fixed: "2026-1-5T08:00:00" fails at the month.
    if (!read_digits(text, pos, 4, y) || !expect(text, pos, '-') ||
        !read_digits(text, pos, 2, mo) || !expect(text, pos, '-') ||
        !read_digits(text, pos, 2, d) || !expect(text, pos, 'T') || !read_digits(text, pos, 2, h) ||
        !expect(text, pos, ':') || !read_digits(text, pos, 2, mi) || !expect(text, pos, ':') ||
        !read_digits(text, pos, 2, s)) {
        return std::nullopt;
    }
    const year_month_day date{year{y}, month{static_cast<unsigned>(mo)},
                              day{static_cast<unsigned>(d)}};
    // ok() refuses dates the calendar lacks, such as 30 February. A leap second written as 60 is
    // refused as well.
    if (!date.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;

    long long micro = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        std::size_t digits = 0;
        while (pos < text.size() && is_digit(text[pos])) {
            // A seventh digit refuses the whole text; it is not rounded away.
            if (++digits > 6) return std::nullopt;
            micro = micro * 10 + (text[pos] - '0');
            ++pos;
        }
        if (digits == 0) return std::nullopt;
        // Scales the fraction to microseconds: ".5" reads as 5 and is multiplied by ten five
        // times, giving 500000.
        for (std::size_t i = digits; i < 6; ++i) micro *= 10;
    }

    minutes offset{0};
    if (pos < text.size()) {
        const char zone = text[pos++];
        if (zone == 'Z') {
            if (pos != text.size()) return std::nullopt;
        } else if (zone == '+' || zone == '-') {
            int oh = 0, om = 0;
            if (!read_digits(text, pos, 2, oh)) return std::nullopt;
            if (pos < text.size()) {
                // The result is ignored because the colon is optional: "+0530" and "+05:30" read
                // alike. A colon with no minutes after it still fails on the next line.
                expect(text, pos, ':');
                if (!read_digits(text, pos, 2, om)) return std::nullopt;
            }
            if (pos != text.size() || oh > 23 || om > 59) return std::nullopt;
            offset = hours{oh} + minutes{om};
            if (zone == '-') offset = -offset;
        } else {
            return std::nullopt;
        }
    }

    const sys_days day_point{date};
    // The offset is subtracted to get back to UTC: 10:00:00+02:00 becomes 08:00:00. Without a zone
    // it is zero.
    return UtcTime{day_point} + hours{h} + minutes{mi} + seconds{s} + microseconds{micro} - offset;
}

UtcTime utc_now() {
    return time_point_cast<microseconds>(system_clock::now());
}

std::string format_local_now(const char* strftime_format) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    // The two platforms take these arguments in opposite order. Both fill the caller's own struct,
    // so concurrent calls share no static buffer.
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    char buffer[64];
    // strftime returns 0 when the text and its terminator do not fit in 64 bytes, and the result
    // is then an empty string.
    const std::size_t length = std::strftime(buffer, sizeof buffer, strftime_format, &local);
    return std::string(buffer, length);
}

}  // namespace corvane
