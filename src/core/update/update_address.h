#pragma once

#include <string>
#include <string_view>

namespace corvane::update {

// What the address rule needs of an address.
struct ParsedAddress {
    std::string scheme;          // lower case, "" when there is none
    std::string host;            // lower case, no port or user part, IPv6 without brackets
    bool readable = true;        // false when libcurl cannot read the address
    bool has_authority = false;  // something between "//" and the path
};

ParsedAddress parse_address(std::string_view url);

}  // namespace corvane::update
