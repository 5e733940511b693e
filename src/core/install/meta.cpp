/*
 * Cuts the host name out of the website address at compile time, so callers get a view of constant
 * text without parsing or allocating.
 */
#include "core/install/meta.h"

namespace corvane::meta {
namespace {

// "https://user@host:port/path?q#f" -> "host"; an IPv6 literal without its brackets.
constexpr std::string_view host_of(std::string_view url) {
    const std::size_t scheme = url.find("://");
    if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
    const std::size_t end = url.find_first_of("/?#");
    if (end != std::string_view::npos) url = url.substr(0, end);
    // The path is already cut off, so an "@" further along the address cannot be mistaken for user
    // information.
    const std::size_t at = url.rfind('@');
    if (at != std::string_view::npos) url.remove_prefix(at + 1);
    if (!url.empty() && url.front() == '[') {
        const std::size_t close = url.find(']');
        // For "[::1]:8080" close is 4, so three characters from index 1 give "::1".
        return close == std::string_view::npos ? url.substr(1) : url.substr(1, close - 1);
    }
    const std::size_t colon = url.find(':');
    if (colon != std::string_view::npos) url = url.substr(0, colon);
    return url;
}

}  // namespace

std::string_view website_host() {
    static constexpr std::string_view host = host_of(WEBSITE_URL);
    return host;
}

}  // namespace corvane::meta
