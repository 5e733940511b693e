/*
 * Holds the choice of Google addresses to tables of inputs and expected results: which override
 * bases are accepted, where the requests then go, and which addresses may receive an access token.
 * Some tests set the override variable through a scoped object and call functions that read it,
 * while others pass the override as an argument and so do not depend on the environment. A refused
 * override shows up as an empty optional, and the address functions then fall back to Google's
 * own. The last test binds a real loopback port, because a packaged build also cares who serves
 * the port.
 */
#include "core/google/google_endpoints.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/environment.h"
#include "platform/loopback_server.h"
#include "support/environment.h"

namespace corvane::google {
namespace {

// The override variable, set or removed for one test.
class OverrideVariable : public testing::ScopedVariable {
public:
    // An empty optional stands for the removed variable, which is a different input from a
    // variable set to an empty string.
    explicit OverrideVariable(const std::optional<std::string>& value)
        : ScopedVariable(std::string(ENDPOINT_OVERRIDE_VARIABLE), value) {}
};

TEST(EndpointOverride, AcceptsOnlyLoopbackHttpBases) {
    struct Case {
        const char* value;
        // Empty when the value must be refused.
        std::optional<std::string> base;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8765", "http://127.0.0.1:8765"},
        {"http://127.0.0.1:8765/", "http://127.0.0.1:8765"},
        {"https://localhost", "https://localhost"},
        {"HTTP://LocalHost:9/", "HTTP://LocalHost:9"},
        {"http://[::1]:8080", "http://[::1]:8080"},
        {"http://127.0.0.1:8765/google", "http://127.0.0.1:8765/google"},
        {"", std::nullopt},
        {"127.0.0.1:8765", std::nullopt},
        {"ftp://127.0.0.1", std::nullopt},
        {"http://example.com", std::nullopt},
        {"http://127.0.0.2:80", std::nullopt},
        {"http://localhost.example.com", std::nullopt},
        {"http://127.0.0.1.example.com", std::nullopt},
        {"http://user@127.0.0.1", std::nullopt},
        {"http://evil.com@127.0.0.1", std::nullopt},
        {"http://127.0.0.1@evil.com", std::nullopt},
        {"http://127.0.0.1:99999", std::nullopt},
        // An empty port is the scheme's own, as libcurl reads it.
        {"http://127.0.0.1:", "http://127.0.0.1:"},
        {"http://127.1:8765", "http://127.1:8765"},
        {"http://127.0.0.1/?x=1", std::nullopt},
        {"http://127.0.0.1/ x", std::nullopt},
        {"http://[::1", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_endpoint_override(c.value), c.base) << c.value;
    }
}

// The blocks matter: each variable object ends with its block, so one setting is gone before the
// next is made.
TEST(EndpointOverride, RedirectsEveryAddressAndFallsBackToGoogle) {
    {
        // The trailing slash is deliberate. Joined unchanged with "/token" it would give
        // "//token".
        OverrideVariable set("http://127.0.0.1:8765/");
        EXPECT_EQ(consent_url(), "http://127.0.0.1:8765/o/oauth2/auth");
        EXPECT_EQ(token_url(), "http://127.0.0.1:8765/token");
        EXPECT_EQ(drive_base(), "http://127.0.0.1:8765/drive/v3");
        EXPECT_EQ(upload_base(), "http://127.0.0.1:8765/upload/drive/v3");
        EXPECT_EQ(picker_loader_url(), "http://127.0.0.1:8765/js/api.js");
        EXPECT_EQ(drive_folder_web_url("1AbC"), "http://127.0.0.1:8765/drive/folders/1AbC");
    }
    // A variable that is missing and one whose value is refused must behave the same, with no
    // address left pointing at the refused host.
    for (auto value :
         {std::optional<std::string>(), std::optional<std::string>("http://example.com")}) {
        OverrideVariable set(value);
        EXPECT_EQ(consent_url(), "https://accounts.google.com/o/oauth2/auth");
        EXPECT_EQ(token_url(), "https://oauth2.googleapis.com/token");
        EXPECT_EQ(drive_base(), "https://www.googleapis.com/drive/v3");
        EXPECT_EQ(upload_base(), "https://www.googleapis.com/upload/drive/v3");
        EXPECT_EQ(picker_loader_url(), "https://apis.google.com/js/api.js");
        EXPECT_EQ(drive_folder_web_url("1AbC"), "https://drive.google.com/drive/folders/1AbC");
    }
}

TEST(DriveFolderWebUrl, TakesOnlyIdsDriveCouldHaveGiven) {
    const std::optional<std::string> google;
    const std::optional<std::string> emulator = "http://127.0.0.1:8765";
    struct Case {
        std::string id;
        std::optional<std::string> on_google;  // the emulator's is the same path on its base
    };
    // The longest id accepted. The table also holds one of 201 characters, which is refused.
    const std::string longest(200, 'x');
    // The case with a null character passes its length, 3, because a string built from the bare
    // literal would end at the null and become "a", an acceptable id.
    const Case cases[] = {
        {"1a2B3c-_Z9", "https://drive.google.com/drive/folders/1a2B3c-_Z9"},
        {"root", "https://drive.google.com/drive/folders/root"},
        {longest, "https://drive.google.com/drive/folders/" + longest},
        {"", std::nullopt},
        {std::string(201, 'x'), std::nullopt},
        // Anything that could leave the folder's path or the host.
        {"..", std::nullopt},
        {"../../evil", std::nullopt},
        {"a/b", std::nullopt},
        {"a\\b", std::nullopt},
        {"a?b=1", std::nullopt},
        {"a#b", std::nullopt},
        {"a%2Fb", std::nullopt},
        {"@evil.com", std::nullopt},
        {"//evil.com", std::nullopt},
        {"a b", std::nullopt},
        {"a\nb", std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
        {"\xC3\xA9", std::nullopt},
        {"<b>", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(drive_folder_web_url_for(c.id, google), c.on_google) << c.id;
        std::optional<std::string> on_emulator;
        // Stays empty for a refused id, so the loop also proves that an override does not loosen
        // the check on ids.
        if (c.on_google) on_emulator = "http://127.0.0.1:8765/drive/folders/" + c.id;
        EXPECT_EQ(drive_folder_web_url_for(c.id, emulator), on_emulator) << c.id;
    }
}

// An access token is a bearer secret, so the host has to be judged as the HTTP library will judge
// it and not by how the text looks.
TEST(EndpointOverride, TokenGoesOnlyToGoogleOrTheOverrideOrigin) {
    {
        OverrideVariable set(std::nullopt);
        EXPECT_TRUE(
            may_receive_token("https://www.googleapis.com/upload/drive/v3/files?upload_id=x"));
        EXPECT_TRUE(may_receive_token("https://content.googleapis.com/x"));
        EXPECT_FALSE(may_receive_token("http://www.googleapis.com/drive/v3"));
        // Three near misses: Google's domain at the start of another host, its domain as an ending
        // without the dot before it, and its host name as user information in front of evil.net.
        EXPECT_FALSE(may_receive_token("https://googleapis.com.evil.net/x"));
        EXPECT_FALSE(may_receive_token("https://evilgoogleapis.com/x"));
        EXPECT_FALSE(may_receive_token("https://www.googleapis.com@evil.net/x"));
        // Parsers disagree on a backslash: some end the host there and get evil.net, others read
        // up to the @ and get Google's host. Such an address is refused.
        EXPECT_FALSE(may_receive_token("https://evil.net\\@www.googleapis.com/x"));
        // Read as libcurl reads them: no host it would connect to, or that host.
        EXPECT_FALSE(may_receive_token("https://evil.net\\.googleapis.com/x"));
        EXPECT_TRUE(may_receive_token("https://www%2Egoogleapis.com/x"));
        EXPECT_FALSE(may_receive_token("http://127.0.0.1:8765/drive/v3"));
    }
    {
        // With an override the scheme, host and port must all match it. Google's own host is then
        // refused as well, so a token from a local server does not travel to Google.
        OverrideVariable set("http://127.0.0.1:8765");
        EXPECT_TRUE(may_receive_token("http://127.0.0.1:8765/upload/drive/v3/files?upload_id=1"));
        EXPECT_FALSE(may_receive_token("http://127.0.0.1:8766/upload"));
        EXPECT_FALSE(may_receive_token("https://127.0.0.1:8765/upload"));
        EXPECT_FALSE(may_receive_token("https://www.googleapis.com/drive/v3"));
    }
}

TEST(RefreshAddress, TheSavedAddressOnlyWhenItIsGooglesOrInDevelopmentTheOverrides) {
    const std::string google = "https://oauth2.googleapis.com/token";
    const std::optional<std::string> none;
    const std::optional<std::string> local = "http://127.0.0.1:8765";
    const struct {
        std::string token_uri;
        std::optional<std::string> override;
        bool packaged;
        std::string expected;
    } cases[] = {
        // Google's own addresses are kept, override or not.
        {google, none, true, google},
        {"https://accounts.google.com/o/oauth2/token", local, false,
         "https://accounts.google.com/o/oauth2/token"},
        {"https://www.googleapis.com/oauth2/v4/token", local, true,
         "https://www.googleapis.com/oauth2/v4/token"},
        // A left-over override never takes a Google sign-in's refresh.
        {google, local, false, google},
        // Anything else goes to the program's own token address.
        {"https://evil.example/token", none, false, google},
        {"https://oauth2.googleapis.com.evil.example/token", none, false, google},
        {"https://oauth2.googleapis.com/token?x", none, false, google},
        {"", none, true, google},
        {"", local, false, "http://127.0.0.1:8765/token"},
        // The override's exact origin, in a development build only.
        {"http://127.0.0.1:8765/token", local, false, "http://127.0.0.1:8765/token"},
        {"http://127.0.0.1:8765/token", local, true, "http://127.0.0.1:8765/token"},
        {"http://127.0.0.1:8765/other", local, true, "http://127.0.0.1:8765/token"},
        {"http://127.0.0.1:8766/token", local, false, "http://127.0.0.1:8765/token"},
        {"https://127.0.0.1:8765/token", local, false, "http://127.0.0.1:8765/token"},
        {"http://localhost:8765/token", local, false, "http://127.0.0.1:8765/token"},
        {"http://127.0.0.1:8765/token", none, false, google},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refresh_url_for(c.token_uri, c.override, c.packaged), c.expected)
            << c.token_uri << (c.override ? " with override" : "")
            << (c.packaged ? " packaged" : "");
    }
}

TEST(EndpointOverride, APackagedBuildTakesItOnlyWhenTheUserServesThePort) {
    // A development build takes the address without anybody listening there.
    EXPECT_EQ(endpoint_override_for("http://127.0.0.1:1", false), "http://127.0.0.1:1");
    // Port 1 is served by nobody here: ignored by a packaged build.
    EXPECT_EQ(endpoint_override_for("http://127.0.0.1:1", true), std::nullopt);
    // Being a development build does not lift the loopback rule.
    EXPECT_EQ(endpoint_override_for("http://example.com:80", false), std::nullopt);
}

// This process's own listener; another user's is in the platform layer's test.
TEST(EndpointOverride, APackagedBuildTakesTheUsersOwnListener) {
    // Declared outside the block so that the same port can be tried again after its listener has
    // closed.
    std::string base;
    {
        const platform::LoopbackServer own;
        base = "http://127.0.0.1:" + std::to_string(own.port());
        EXPECT_EQ(endpoint_override_for(base, true), base);
    }
    // The answer follows the port's present state: with the listener gone, the base accepted a
    // moment ago is refused.
    EXPECT_EQ(endpoint_override_for(base, true), std::nullopt);
}

}  // namespace
}  // namespace corvane::google
