#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace corvane::emulator {

// Random text from [A-Za-z0-9_-], safe in URLs and query strings.
std::string random_token(std::size_t length);

std::string percent_encode(std::string_view text);
// Decodes %XX and, for form bodies, '+' as a space. Malformed escapes stay as they are.
std::string percent_decode(std::string_view text, bool plus_is_space);
// application/x-www-form-urlencoded body; a repeated key keeps its first value.
std::map<std::string, std::string> parse_form(std::string_view body);

// base64url without padding of SHA-256(text): the PKCE S256 challenge.
std::string pkce_s256(std::string_view verifier);

struct FileDigests {
    std::string md5;
    std::string sha256;
};
// Lower-case hex digests of a file's content. Throws std::runtime_error.
FileDigests digest_file(const std::string& path);

std::string to_lower_ascii(std::string_view text);

// "2026-12-21T10:05:03.250Z" for ms since 1970, as Drive writes modifiedTime.
std::string rfc3339_ms(std::int64_t ms);

// Text for HTML element content and quoted attribute values.
std::string html_escape(std::string_view text);

}  // namespace corvane::emulator
