#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

using UtcTime = std::chrono::sys_time<std::chrono::microseconds>;

// "2026-12-20T08:15:30.123456+00:00" (offset form, as the settings file keeps it).
std::string format_iso_utc_offset(UtcTime time);

// "2026-12-20T08:15:30.123456Z", microseconds left out when zero.
std::string format_iso_utc_z(UtcTime time);

// Reads date "T" time with 0 to 6 fraction digits, then "Z", an offset
// (+hh:mm, +hhmm, +hh) or nothing; a time without a zone is UTC.
// Returns nothing for anything else.
std::optional<UtcTime> parse_iso_time(std::string_view text);

UtcTime utc_now();

// The current local time written with a strftime format ("%Y-%m-%d %H:%M:%S").
std::string format_local_now(const char* strftime_format);

}  // namespace corvane
