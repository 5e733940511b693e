#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::net {

// The parts of an absolute http(s) address that decide where it goes.
struct UrlOrigin {
    std::string scheme;  // lower case
    std::string host;    // lower case, IPv6 without brackets
    int port = 0;        // the scheme's default when the address names none
};
std::optional<UrlOrigin> url_origin(std::string_view url);

// 127.0.0.1, ::1 and localhost.
bool is_loopback_host(std::string_view host);

}  // namespace corvane::net
