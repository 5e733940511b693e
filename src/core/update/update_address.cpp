// The address rule and the manifest's request address. Addresses are read
// with libcurl's own parser, so the host that is checked is the host that the
// request goes to.
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "core/update/update.h"
#include "core/update/update_address.h"

namespace corvane::update {

namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::string lower_ascii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::optional<std::string> part_of(CURLU* url, CURLUPart part) {
    char* value = nullptr;
    if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string text(value);
    curl_free(value);
    return text;
}

// The scheme as written ("HTTP" in "HTTP://x"), for addresses libcurl refuses.
std::string written_scheme(std::string_view url) {
    const std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    for (char c : url.substr(0, colon)) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
            return {};
        }
    }
    return lower_ascii(std::string(url.substr(0, colon)));
}

bool unreserved(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Form decoding: "+" is a space; a "%" not followed by two hex digits stays.
std::string form_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out.push_back(' ');
        } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Form encoding: a space becomes "+", everything but unreserved characters is escaped.
std::string form_encode_component(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (unreserved(c)) {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

}  // namespace

// True when "scheme://" is followed by something before the path: libcurl
// reads "https:///x" as the host "x", where the address names no host at all.
bool has_written_authority(std::string_view url) {
    const std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || url.substr(colon + 1, 2) != "//") return false;
    const std::size_t start = colon + 3;
    return start < url.size() && url.find_first_of("/?#", start) != start;
}

ParsedAddress parse_address(std::string_view url) {
    ParsedAddress parsed;
    parsed.has_authority = has_written_authority(url);
    UrlHandle handle(curl_url());
    if (!handle) throw std::bad_alloc();
    const std::string text(url);
    if (text.find('\0') != std::string::npos ||
        curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
            CURLUE_OK) {
        parsed.scheme = written_scheme(url);
        parsed.readable = false;
        return parsed;
    }
    parsed.scheme = lower_ascii(part_of(handle.get(), CURLUPART_SCHEME).value_or(""));
    std::string host = lower_ascii(part_of(handle.get(), CURLUPART_HOST).value_or(""));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    if (parsed.has_authority) parsed.host = host;
    return parsed;
}

void UpdateService::_validate_url(std::string_view url) const {
    const ParsedAddress parsed = parse_address(url);
    if (parsed.scheme != "https") throw UpdateError("Update URLs must use HTTPS.");
    if (!parsed.readable && parsed.has_authority) {
        throw UpdateError("The update address is not a valid web address.");
    }
    if (parsed.host.empty()) throw UpdateError("Update URL host is not allowed: (missing host)");
    if (!allowed_hosts_.contains(parsed.host)) {
        throw UpdateError("Update URL host is not allowed: " + parsed.host);
    }
}

std::string UpdateService::_manifest_request_url(std::int64_t unix_seconds) const {
    // Scheme, host and path stay exactly as written; only the query changes.
    const std::string& url = config_.manifest_url;
    const std::size_t hash = url.find('#');
    const std::string fragment = hash == std::string::npos ? std::string() : url.substr(hash);
    const std::string before_fragment = url.substr(0, hash);
    const std::size_t question = before_fragment.find('?');
    const std::string base = before_fragment.substr(0, question);
    const std::string query =
        question == std::string::npos ? std::string() : before_fragment.substr(question + 1);

    std::string encoded;
    std::size_t start = 0;
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string_view pair = std::string_view(query).substr(start, end - start);
        start = end + 1;
        if (pair.empty()) continue;
        const std::size_t equals = pair.find('=');
        const std::string name = form_decode(pair.substr(0, equals));
        const std::string value =
            equals == std::string_view::npos ? std::string() : form_decode(pair.substr(equals + 1));
        if (name == "ts") continue;
        encoded += form_encode_component(name) + "=" + form_encode_component(value) + "&";
    }
    encoded += "ts=" + std::to_string(unix_seconds);
    return base + "?" + encoded + fragment;
}

}  // namespace corvane::update
