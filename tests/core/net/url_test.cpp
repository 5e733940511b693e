#include "core/net/url.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace corvane::net {
namespace {

// The host is the one libcurl connects to, and only where the address names one.
TEST(ParseUrl, ReadsAddressesAsLibcurlDoes) {
    struct Case {
        const char* url;
        bool readable;
        const char* scheme;
        const char* host;
        int port;
        bool has_user;
    };
    const Case cases[] = {
        {"HTTPS://Example.COM/x", true, "https", "example.com", 443, false},
        {"http://[::1]:8080/", true, "http", "::1", 8080, false},
        {"http://127.1/", true, "http", "127.0.0.1", 80, false},
        {"http://%6Cocalhost:9/", true, "http", "localhost", 9, false},
        {"http://127.0.0.1:/", true, "http", "127.0.0.1", 80, false},
        {"https://user:secret@example.com/", true, "https", "example.com", 443, true},
        {"https://example.com@evil.example/", true, "https", "evil.example", 443, true},
        {"ftp://example.com/", true, "ftp", "example.com", 21, false},
        // libcurl would go to "x" here; as written the address names no host.
        {"https:///x", true, "https", "", 443, false},
        {"https:/x", true, "https", "", 443, false},
        {"HTTP://example.com:99999/", false, "http", "", 0, false},
        {"https://", false, "https", "", 0, false},
        {"http://a b/", false, "http", "", 0, false},
        {"//example.com/x", false, "", "", 0, false},
        {"", false, "", "", 0, false},
    };
    for (const auto& c : cases) {
        const ParsedUrl parsed = parse_url(c.url);
        EXPECT_EQ(parsed.readable, c.readable) << c.url;
        EXPECT_EQ(parsed.scheme, c.scheme) << c.url;
        EXPECT_EQ(parsed.host, c.host) << c.url;
        EXPECT_EQ(parsed.port, c.port) << c.url;
        EXPECT_EQ(parsed.has_user, c.has_user) << c.url;
    }
    EXPECT_FALSE(parse_url(std::string("http://example.com/\0x", 21)).readable);
}

TEST(UrlOrigin, OnlyHttpWithAHostAndNoUser) {
    const auto origin = url_origin("http://LOCALHOST:8765/a?b#c");
    ASSERT_TRUE(origin);
    EXPECT_EQ(origin->scheme, "http");
    EXPECT_EQ(origin->host, "localhost");
    EXPECT_EQ(origin->port, 8765);
    for (const char* refused : {"ftp://example.com/", "https:///x", "https://u@example.com/",
                                "example.com", "http://[::1"}) {
        EXPECT_FALSE(url_origin(refused)) << refused;
    }
}

// As the callers ask it: of the host libcurl reads from an address.
TEST(IsLoopbackHost, OnlyThisMachinesOwnNames) {
    const std::pair<const char*, bool> cases[] = {
        {"http://127.0.0.1:8080/", true},
        {"http://[::1]:8080/", true},
        {"http://localhost/", true},
        {"http://LocalHost:9/", true},
        {"http://127.1/", true},  // libcurl goes to 127.0.0.1
        {"http://127.0.0.2/", false},
        {"http://[::2]/", false},
        {"http://localhost.example.com/", false},
        {"http://127.0.0.1.example.com/", false},
        {"http://example.com/?127.0.0.1", false},
        {"http://localhost@example.com/", false},
        {"https:///localhost", false},
    };
    for (const auto& [url, loopback] : cases) {
        EXPECT_EQ(is_loopback_host(parse_url(url).host), loopback) << url;
    }
    for (const char* host : {"", "127.0.0.1 ", "localhost."}) {
        EXPECT_FALSE(is_loopback_host(host)) << host;
    }
}

TEST(QueryPairs, DecodesFormFieldsInOrder) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(query_pairs("a=1&&b&c=x+y%2Bz&a=%zz%4"),
              (Pairs{{"a", "1"}, {"b", ""}, {"c", "x y+z"}, {"a", "%zz%4"}}));
    EXPECT_EQ(query_pairs(""), Pairs{});
    EXPECT_EQ(form_encode("a b/é~"), "a+b%2F%C3%A9~");
    EXPECT_EQ(form_decode(form_encode("100% =&+")), "100% =&+");
}

}  // namespace
}  // namespace corvane::net
