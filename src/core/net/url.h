#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Addresses, read by libcurl's own parser: the host a rule checks is the host
// a request to that address goes to.
namespace corvane::net {

// An address as libcurl reads it.
struct ParsedUrl {
    bool readable = false;       // libcurl accepts the address
    std::string scheme;          // lower case; as written when libcurl refuses the address
    bool has_authority = false;  // something written between "scheme://" and the path
    // Lower case, IPv6 without brackets, percent-escapes and IPv4 shorthands
    // resolved ("127.1" is 127.0.0.1); empty when the address names none as
    // written (libcurl reads "https:///x" as the host "x").
    std::string host;
    int port = 0;           // as given, else the scheme's default; 0 when neither is known
    bool has_user = false;  // user information before the host ("name@", "name:password@")
};
ParsedUrl parse_url(std::string_view url);

// The parts of an absolute http(s) address that decide where it goes.
struct UrlOrigin {
    std::string scheme;  // "http" or "https"
    std::string host;    // as in ParsedUrl
    int port = 0;        // the scheme's default when the address names none
};
// Nothing for an address libcurl refuses, another scheme, no written host, or
// user information (which would hide the real host from a reader).
std::optional<UrlOrigin> url_origin(std::string_view url);

// 127.0.0.1, ::1 and localhost, written as ParsedUrl::host gives them.
bool is_loopback_host(std::string_view host);

// Form decoding: "+" is a space and "%XX" the byte XX; a "%" not followed by
// two hexadecimal digits stays as it is.
std::string form_decode(std::string_view text);

// Form encoding: unreserved characters stay, a space becomes "+", every other
// byte "%XX" (upper case). The inverse of form_decode, so a query re-encoded
// from query_pairs keeps its spaces as written ("beta+1" stays so);
// http::url_encode differs only in the space ("%20"), which paths need.
std::string form_encode(std::string_view text);

// The name=value pairs of a query (the part after "?"), decoded, in order;
// empty pieces are skipped and a piece without "=" has an empty value.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query);

}  // namespace corvane::net
