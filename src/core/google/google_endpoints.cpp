/*
 * Builds the addresses used for sign-in, Drive calls and the folder picker, and decides which
 * addresses may be given a token. Each address is a real Google base or the override base, with a
 * fixed path added. endpoint_override() reads the environment variable anew on every call, so
 * nothing is cached and two calls can differ if the override stops being accepted in between. The
 * functions ending in _for take the override or the build kind as arguments; their plain
 * counterparts fill these in and hand over.
 */
#include "core/google/google_endpoints.h"

#include <array>

#include "core/install/meta.h"
#include "platform/environment.h"
#include "platform/loopback_owner.h"

namespace corvane::google {

namespace {

std::string with_path(std::string_view real_base, std::string_view path) {
    if (auto base = endpoint_override()) return *base + std::string(path);
    return std::string(real_base) + std::string(path);
}

}  // namespace

std::optional<std::string> parse_endpoint_override(std::string_view value) {
    auto origin = net::url_origin(value);
    if (!origin || !net::is_loopback_host(origin->host)) return std::nullopt;
    // A base address only: a query or fragment would end up in the middle of every address.
    if (value.find_first_of("?#") != std::string_view::npos) return std::nullopt;
    // The value is joined into addresses as it stands, so blanks and control characters are
    // refused. Without the cast, a byte such as 0xC3 would be negative where char is signed and
    // would count as one of them.
    for (char c : value) {
        if (static_cast<unsigned char>(c) <= ' ') return std::nullopt;
    }
    std::string base(value);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

std::optional<std::string> endpoint_override_for(std::string_view value, bool packaged) {
    auto base = parse_endpoint_override(value);
    // An unpackaged build takes any valid loopback base as it is; a packaged one goes on to ask
    // who serves the port.
    if (!base || !packaged) return base;
    auto origin = net::url_origin(*base);
    if (!origin || !platform::loopback_port_served_by_current_user(origin->port)) {
        return std::nullopt;
    }
    return base;
}

std::optional<std::string> endpoint_override() {
    auto value = platform::get_environment_variable(std::string(ENDPOINT_OVERRIDE_VARIABLE));
    if (!value) return std::nullopt;
    return endpoint_override_for(*value, meta::IS_PACKAGED_BUILD);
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

std::optional<std::string> drive_folder_web_url_for(std::string_view folder_id,
                                                    const std::optional<std::string>& override) {
    constexpr std::size_t MAX_ID_LENGTH = 200;
    if (folder_id.empty() || folder_id.size() > MAX_ID_LENGTH) return std::nullopt;
    // With only these characters the id stays a single path segment: "../x" or "a?b" gives
    // nothing.
    for (char c : folder_id) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!allowed) return std::nullopt;
    }
    const std::string base = override ? *override : std::string("https://drive.google.com");
    return base + "/drive/folders/" + std::string(folder_id);
}

std::optional<std::string> drive_folder_web_url(std::string_view folder_id) {
    return drive_folder_web_url_for(folder_id, endpoint_override());
}

bool may_receive_token(std::string_view url) {
    auto target = net::url_origin(url);
    if (!target) return false;
    if (auto base = endpoint_override()) {
        auto allowed = net::url_origin(*base);
        return allowed && allowed->scheme == target->scheme && allowed->host == target->host &&
               allowed->port == target->port;
    }
    if (target->scheme != "https") return false;
    const std::string suffix = ".googleapis.com";
    return target->host == "googleapis.com" ||
           (target->host.size() > suffix.size() &&
            target->host.compare(target->host.size() - suffix.size(), suffix.size(), suffix) == 0);
}

std::string refresh_url_for(std::string_view token_uri, const std::optional<std::string>& override,
                            bool packaged) {
    // Google's token addresses, as its token files have carried them.
    static constexpr std::array<std::string_view, 3> GOOGLE_TOKEN_URLS = {
        "https://oauth2.googleapis.com/token",
        "https://accounts.google.com/o/oauth2/token",
        "https://www.googleapis.com/oauth2/v4/token",
    };
    for (const auto google : GOOGLE_TOKEN_URLS) {
        // The whole text must match, and this comes before the override is looked at.
        if (token_uri == google) return std::string(token_uri);
    }
    if (override && !packaged) {
        const auto allowed = net::url_origin(*override);
        const auto saved = net::url_origin(token_uri);
        if (allowed && saved && allowed->scheme == saved->scheme && allowed->host == saved->host &&
            allowed->port == saved->port &&
            token_uri.find_first_of("?#") == std::string_view::npos) {
            return std::string(token_uri);
        }
    }
    return override ? *override + "/token" : std::string("https://oauth2.googleapis.com/token");
}

std::string refresh_url(std::string_view token_uri) {
    return refresh_url_for(token_uri, endpoint_override(), meta::IS_PACKAGED_BUILD);
}

}  // namespace corvane::google
