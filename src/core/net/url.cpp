/*
 * Reads addresses through libcurl's URL parser and converts form-encoded query text. parse_url
 * gathers the parts into a ParsedUrl, but checks the raw text as well, because libcurl repairs
 * some addresses that name no host. url_origin narrows that result to plain http(s) addresses, and
 * query_pairs splits a query before handing each piece to form_decode. No function here keeps
 * state between calls.
 */
#include "core/net/url.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <new>

namespace corvane::net {

namespace {

// Frees the handle on each way out of parse_url, including the early return for a refused address.
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Changes ASCII letters only, so the result does not depend on the locale and bytes of UTF-8
// sequences stay as they are.
std::string lower_ascii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// A missing part and a failed call both give nullopt. libcurl allocates the text it returns, so it
// is copied and then released with curl_free.
std::optional<std::string> part_of(CURLU* url, CURLUPart part, unsigned int flags = 0) {
    char* value = nullptr;
    if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) {
        return std::nullopt;
    }
    std::string text(value);
    curl_free(value);
    return text;
}

// The scheme as written ("HTTP" in "HTTP://x"), for addresses libcurl refuses.
std::string written_scheme(std::string_view url) {
    const std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    for (char c : url.substr(0, colon)) {
        // The cast matters: std::isalnum is undefined for a negative char, which a non-ASCII byte
        // can be.
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
            return {};
        }
    }
    return lower_ascii(std::string(url.substr(0, colon)));
}

// True when "scheme://" is followed by something before the path: libcurl
// reads "https:///x" and "https:/x" as the host "x", where the address as
// written names no host at all.
bool has_written_authority(std::string_view url) {
    const std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || url.substr(colon + 1, 2) != "//") return false;
    const std::size_t start = colon + 3;
    return start < url.size() && url.find_first_of("/?#", start) != start;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool unreserved(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

}  // namespace

ParsedUrl parse_url(std::string_view url) {
    ParsedUrl parsed;
    parsed.has_authority = has_written_authority(url);
    UrlHandle handle(curl_url());
    if (!handle) throw std::bad_alloc();
    // c_str() would end at an embedded NUL and libcurl would judge only the text before it, so a
    // NUL is searched for first.
    const std::string text(url);
    // CURLU_NON_SUPPORT_SCHEME: any scheme is read, so a rule can name the wrong one.
    if (text.find('\0') != std::string::npos ||
        curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
            CURLUE_OK) {
        parsed.scheme = written_scheme(url);
        return parsed;
    }
    parsed.readable = true;
    parsed.scheme = lower_ascii(part_of(handle.get(), CURLUPART_SCHEME).value_or(""));
    std::string host = lower_ascii(part_of(handle.get(), CURLUPART_HOST).value_or(""));
    // "[::1]" becomes "::1", the form is_loopback_host compares with.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    if (parsed.has_authority) parsed.host = std::move(host);
    // Without a written port or a default known for the scheme the call fails, and port stays 0.
    if (auto port = part_of(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)) {
        // libcurl has checked it: digits only, at most 65535.
        parsed.port = std::stoi(*port);
    }
    parsed.has_user = part_of(handle.get(), CURLUPART_USER).has_value() ||
                      part_of(handle.get(), CURLUPART_PASSWORD).has_value() ||
                      part_of(handle.get(), CURLUPART_OPTIONS).has_value();
    return parsed;
}

std::optional<UrlOrigin> url_origin(std::string_view url) {
    ParsedUrl parsed = parse_url(url);
    if (!parsed.readable || parsed.host.empty() || parsed.has_user) return std::nullopt;
    if (parsed.scheme != "http" && parsed.scheme != "https") return std::nullopt;
    return UrlOrigin{std::move(parsed.scheme), std::move(parsed.host), parsed.port};
}

bool is_loopback_host(std::string_view host) {
    return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

std::string form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out.push_back(' ');
        } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            // "%41" gives 4 * 16 + 1 = 65, the letter A.
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string form_encode(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    // As unsigned char the byte 0xC3 indexes HEX at 12 and 3, giving "%C3"; a negative char would
    // index outside the table.
    for (const unsigned char c : text) {
        if (unreserved(c)) {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 15]);
        }
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t start = 0;
    // The last piece sets start to size + 1, which ends the loop. "a=1&&b" gives the pieces "a=1",
    // "" and "b", and the empty one is skipped.
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        const std::string_view piece = query.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        const std::size_t equals = piece.find('=');
        // Splitting comes before decoding, so an escaped "%26" or "%3D" stays part of a name or
        // value. Only the first "=" separates: "x=1=2" has the value "1=2".
        pairs.emplace_back(form_decode(piece.substr(0, equals)),
                           equals == std::string_view::npos
                               ? std::string()
                               : form_decode(piece.substr(equals + 1)));
    }
    return pairs;
}

}  // namespace corvane::net
