/*
 * Turns dotted version texts into comparable parts, names the installer after a version and
 * decides whether an update check is due. parse_version yields at least one part, each a run of
 * digits without leading zeros, and compare_versions relies on that form. Keeping the numbers as
 * text means that a very long one cannot overflow.
 */
#include <chrono>

#include "core/update/update.h"

namespace corvane::update {

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

// Other characters are dropped and the digits around them join: "v1.02-b3" gives "1" and "23". A
// part without digits, or with zeros only, becomes "0".
Version parse_version(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    Version parts;
    while (true) {
        const std::size_t dot = text.find('.');
        const std::string_view piece = text.substr(0, dot);
        std::string digits;
        for (char c : piece) {
            if (c < '0' || c > '9') continue;
            if (digits.empty() && c == '0') continue;  // leading zeros say nothing
            digits.push_back(c);
        }
        parts.push_back(digits.empty() ? "0" : digits);
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return parts;
}

std::strong_ordering compare_versions(const Version& a, const Version& b) {
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        // Without leading zeros, the longer run is the larger number.
        if (auto order = a[i].size() <=> b[i].size(); order != 0) return order;
        if (auto order = a[i].compare(b[i]) <=> 0; order != 0) return order;
    }
    // When the shared parts are equal, the version with more parts is the larger: 1.2.0 ranks
    // above 1.2.
    return a.size() <=> b.size();
}

bool is_newer_version(std::string_view offered, std::string_view current) {
    return compare_versions(parse_version(offered), parse_version(current)) > 0;
}

std::string installer_file_name(std::string_view version) {
    std::string joined;
    for (const auto& part : parse_version(version)) {
        if (!joined.empty()) joined.push_back('.');
        joined += part;
    }
    return std::string(meta::APP_NAME) + "-Setup-" + joined + ".exe";
}

bool update_check_due(std::string_view last_update_check_utc, UtcTime now) {
    if (last_update_check_utc.empty()) return true;
    const auto stored = parse_iso_time(last_update_check_utc);
    if (!stored) return true;
    const auto day = std::chrono::hours(24);
    // A stored time over a day ahead also counts as due, so a clock once set wrong cannot put off
    // checks for long.
    return now - *stored >= day || *stored - now > day;
}

}  // namespace corvane::update
