/*
 * Supplies the addresses of the Google services in use and decides which addresses may be sent an
 * access token. Each address is a fixed Google base, or the override from the environment,
 * followed by a fixed path. The override is accepted only for a loopback host, and
 * may_receive_token() consults the same override, so the addresses and the token rule change
 * together. Both checks rest on url_origin(), which reduces an address to scheme, host and port.
 */
#include "core/google_endpoints.h"

#include <algorithm>
#include <cctype>

#include "platform/environment.h"

namespace corvane::google {

namespace {

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    // The lambda takes unsigned char because std::tolower() is undefined for negative values,
    // which a plain char may hold.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool is_loopback_host(const std::string& host) {
    return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

std::string with_path(std::string_view real_base, std::string_view path) {
    if (auto base = endpoint_override()) return *base + std::string(path);
    return std::string(real_base) + std::string(path);
}

}  // namespace

std::optional<UrlOrigin> url_origin(std::string_view url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    UrlOrigin origin;
    origin.scheme = lower_ascii(url.substr(0, scheme_end));
    if (origin.scheme != "http" && origin.scheme != "https") return std::nullopt;
    std::string_view rest = url.substr(scheme_end + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // Text before an "@" is user information and not the host, so such an address is refused
    // rather than misread.
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;

    std::string_view host;
    std::string_view port_text;
    if (authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // The brackets are dropped: "[::1]:8080" gives host "::1" and port 8080. "[]" gives an
        // empty host, which is refused further down.
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port_text = after.substr(1);
            if (port_text.empty()) return std::nullopt;
        }
    } else {
        // Cuts at the first colon, so an IPv6 address without brackets fails: "fe80::1" would
        // leave ":1" as the port, which is not a number.
        auto colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            port_text = authority.substr(colon + 1);
            if (port_text.empty()) return std::nullopt;
        }
    }
    if (host.empty()) return std::nullopt;
    origin.host = lower_ascii(host);
    // A colon with nothing after it has been refused above, so empty text here means that no port
    // was given.
    if (port_text.empty()) {
        origin.port = origin.scheme == "https" ? 443 : 80;
    } else {
        // Five digits reach 99999 at most, so the sum below cannot overflow an int before the
        // range check. "000080" is refused for its length.
        if (port_text.size() > 5) return std::nullopt;
        int port = 0;
        for (char c : port_text) {
            if (c < '0' || c > '9') return std::nullopt;
            port = port * 10 + (c - '0');
        }
        if (port < 1 || port > 65535) return std::nullopt;
        origin.port = port;
    }
    return origin;
}

std::optional<std::string> parse_endpoint_override(std::string_view value) {
    auto origin = url_origin(value);
    if (!origin || !is_loopback_host(origin->host)) return std::nullopt;
    // A base address only: a query or fragment would end up in the middle of every address.
    if (value.find_first_of("?#") != std::string_view::npos) return std::nullopt;
    // Refuses spaces and control characters. Without the cast, bytes from 0x80 up would be
    // negative where char is signed and be refused as well.
    for (char c : value) {
        if (static_cast<unsigned char>(c) <= ' ') return std::nullopt;
    }
    std::string base(value);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

// A value that is refused counts the same as none, so the real Google addresses are used then. The
// variable is read on every call, with nothing cached.
std::optional<std::string> endpoint_override() {
    auto value = platform::get_environment_variable(std::string(ENDPOINT_OVERRIDE_VARIABLE));
    if (!value) return std::nullopt;
    return parse_endpoint_override(*value);
}

std::string consent_url() {
    return with_path("https://accounts.google.com", "/o/oauth2/auth");
}
std::string token_url() {
    return with_path("https://oauth2.googleapis.com", "/token");
}
std::string drive_base() {
    return with_path("https://www.googleapis.com", "/drive/v3");
}
std::string upload_base() {
    return with_path("https://www.googleapis.com", "/upload/drive/v3");
}
std::string picker_loader_url() {
    return with_path("https://apis.google.com", "/js/api.js");
}

bool may_receive_token(std::string_view url) {
    auto target = url_origin(url);
    if (!target) return false;
    if (auto base = endpoint_override()) {
        auto allowed = url_origin(*base);
        return allowed && allowed->scheme == target->scheme && allowed->host == target->host &&
               allowed->port == target->port;
    }
    if (target->scheme != "https") return false;
    const std::string suffix = ".googleapis.com";
    return target->host == "googleapis.com" ||
           (target->host.size() > suffix.size() &&
            target->host.compare(target->host.size() - suffix.size(), suffix.size(), suffix) == 0);
}

}  // namespace corvane::google
