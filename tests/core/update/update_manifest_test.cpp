// The address rule, the request address and the manifest's validation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "core/update/update.h"
#include "core/update/update_test_support.h"

namespace corvane::update {
namespace {

// SITE is built from HOST while static objects are initialised, and within one file that happens
// in order of definition, so HOST has to stay above SITE.
const std::string HOST(meta::website_host());
const std::string SITE = "https://" + HOST;

// Turns a throw into its message so that tables can compare plain strings. "(no error)" stands for
// a normal return, which makes a missing refusal readable in a failed comparison. Exceptions not
// derived from std::exception pass through.
std::string error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(no error)";
}

// The default address is built anew for each call that gives none. Clearing the pin keeps these
// tests independent of whatever signer the configuration starts with.
UpdateService service_for(std::string manifest_url = SITE + "/updates/corvane.json") {
    UpdateServiceConfig config;
    config.manifest_url = std::move(manifest_url);
    config.pinned_signer.clear();
    return UpdateService(config);
}

TEST(UpdateAddressRule, HttpsOnTheWebsiteHostOnly) {
    const auto service = service_for();
    const std::string https_text = "Update URLs must use HTTPS.";
    const std::string host_text = "Update URL host is not allowed: ";
    const struct {
        std::string url;
        std::string error;  // empty: accepted
    } cases[] = {
        {SITE + "/downloads/x.exe", ""},
        {"HTTPS://" + HOST + ":8443/x.exe", ""},
        {"https://www." + HOST + "/x.exe", ""},
        {"https://user@" + HOST + "/x.exe", ""},
        {"https://" + HOST + "./x.exe", host_text + HOST + "."},
        {"https://cdn." + HOST + "/x.exe", host_text + "cdn." + HOST},
        {"https://" + HOST + ".evil.example/x.exe", host_text + HOST + ".evil.example"},
        {"https://" + HOST + "@evil.example/x.exe", host_text + "evil.example"},
        {"https://127.0.0.1/x.exe", host_text + "127.0.0.1"},
        {"http://" + HOST + "/x.exe", https_text},
        {"ftp://" + HOST + "/x.exe", https_text},
        {"//" + HOST + "/x.exe", https_text},
        {"", https_text},
        {"https:///x.exe", host_text + "(missing host)"},
        {"https://", host_text + "(missing host)"},
    };
    for (const auto& c : cases) {
        const std::string error = error_of([&] { service._validate_url(c.url); });
        // An empty expectation in the table is mapped to the text error_of gives for a normal
        // return.
        EXPECT_EQ(error, c.error.empty() ? "(no error)" : c.error) << c.url;
    }
}

TEST(UpdateAddressRule, AllowedHostsAndTheLoopbackOverride) {
    EXPECT_EQ(service_for().allowed_hosts(), (std::set<std::string>{HOST, "www." + HOST}));
    const auto local = service_for("https://127.0.0.1:8443/updates/corvane.json");
    EXPECT_TRUE(local.allowed_hosts().contains("127.0.0.1"));

    {
        // The inner block ends this variable's scope before the loop below sets the same one to
        // other values.
        testing::ScopedVariable url(std::string(MANIFEST_URL_VARIABLE),
                                    "https://localhost:9443/m.json");
        EXPECT_EQ(UpdateService().manifest_url(), "https://localhost:9443/m.json");
    }
    // None of these is taken over. The second begins with the loopback address but names another
    // host, so comparing only the start of the host would let it in.
    for (const std::string refused : {"https://evil.example/m.json",
                                      "https://127.0.0.1.evil.example/m.json", "not an address"}) {
        testing::ScopedVariable url(std::string(MANIFEST_URL_VARIABLE), refused);
        const UpdateService service;
        EXPECT_EQ(service.manifest_url(), meta::UPDATE_MANIFEST_URL) << refused;
        // Two hosts are the website and its www form, so the refused address has added nothing to
        // the set.
        EXPECT_EQ(service.allowed_hosts().size(), 2u) << refused;
    }
    // Still HTTPS only, also on loopback.
    testing::ScopedVariable url(std::string(MANIFEST_URL_VARIABLE), "http://127.0.0.1:9/m.json");
    // Construction and check both run inside the lambda, so the test holds whichever of them
    // throws.
    EXPECT_EQ(error_of([] { UpdateService().check_for_update(); }), "Update URLs must use HTTPS.");
}

// The expectation follows the build kind, so the same test covers both: a packaged build must
// ignore the variable, any other must take it over.
TEST(UpdateAddressRule, CaFileVariableOnlyInADevelopmentBuild) {
    testing::ScopedVariable ca(std::string(CA_FILE_VARIABLE), "/somewhere/ca.pem");
    EXPECT_EQ(UpdateServiceConfig::from_environment().extra_ca_file,
              meta::IS_PACKAGED_BUILD ? "" : "/somewhere/ca.pem");
}

// The time is an argument, which keeps the expected addresses fixed. In
// "?ts=5&channel=beta+1&ts=6" both old ts items go, channel stays in place and the new ts is put
// last. The query is also rewritten: "%20" becomes "+", and a bare "flag" becomes "flag=". A
// fragment stays behind the query. Names are matched whole and by case, so TS and tsx survive.
TEST(ManifestRequestUrl, OneFreshTsItemLast) {
    const struct {
        std::string manifest;
        std::string expected;
    } cases[] = {
        {SITE + "/updates/corvane.json", SITE + "/updates/corvane.json?ts=1700000000"},
        {SITE + "/m.json?ts=5&channel=beta+1&ts=6", SITE + "/m.json?channel=beta+1&ts=1700000000"},
        {SITE + "/m.json?a%20b=c%2Fd&flag&empty=#top",
         SITE + "/m.json?a+b=c%2Fd&flag=&empty=&ts=1700000000#top"},
        {SITE + "/m.json?TS=1&tsx=2", SITE + "/m.json?TS=1&tsx=2&ts=1700000000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(service_for(c.manifest)._manifest_request_url(1700000000), c.expected)
            << c.manifest;
    }
}

// A SHA-256 value is 32 bytes, so 64 hex digits; this one has the right form but belongs to no
// real file.
const std::string DIGEST(64, 'a');

// The text in members goes in just before the closing brace, so it must begin with a comma. An
// empty string leaves a manifest with the three required members only.
std::string manifest_with(const std::string& members) {
    return "{\"version\": \"9.0.0\", \"installer_url\": \"" + SITE +
           "/downloads/setup.exe\", \"sha256\": \"" + DIGEST + "\"" + members + "}";
}

TEST(ManifestValidation, ReadsTheOfferAndFillsDefaults) {
    const auto service = service_for();
    // The number 5 in the summary is read as the text "5", and the unknown member "extra" is
    // passed over without an error.
    const UpdateInfo full = service._read_manifest(manifest_with(
        ", \"release_notes_url\": \"" + SITE +
        "/notes\", \"published_at\": \"2026-12-01\","
        " \"summary\": [\"Faster\", 5], \"signer_subject\": \"Palisor\", \"extra\": 1"));
    EXPECT_EQ(full.version, "9.0.0");
    EXPECT_EQ(full.release_notes_url, SITE + "/notes");
    EXPECT_EQ(full.published_at, "2026-12-01");
    EXPECT_EQ(full.summary, (std::vector<std::string>{"Faster", "5"}));
    EXPECT_EQ(full.signer_subject, "Palisor");

    // Optional members holding null, false, 0 or an empty string count as not given, rather than
    // becoming texts such as "false".
    const UpdateInfo bare = service._read_manifest(
        manifest_with(", \"release_notes_url\": null, \"published_at\": false, \"summary\": 0,"
                      " \"signer_subject\": \"\""));
    EXPECT_EQ(bare.release_notes_url, "");
    EXPECT_EQ(bare.published_at, "");
    EXPECT_EQ(bare.summary, std::vector<std::string>{});
    EXPECT_EQ(bare.signer_subject, "");

    // A version given as a number is read as text, and an upper-case digest is stored in lower
    // case.
    const UpdateInfo numeric =
        service._read_manifest("{\"version\": 2, \"installer_url\": \"" + SITE +
                               "/s.exe\", \"sha256\": \"" + std::string(64, 'F') + "\"}");
    EXPECT_EQ(numeric.version, "2");
    EXPECT_EQ(numeric.sha256, std::string(64, 'f'));
    // The longest version allowed.
    EXPECT_EQ(service
                  ._read_manifest("{\"version\": \"" + std::string(64, '9') +
                                  "\", \"installer_url\": \"" + SITE + "/s.exe\", \"sha256\": \"" +
                                  DIGEST + "\"}")
                  .version,
              std::string(64, '9'));
}

TEST(ManifestValidation, RefusesBadManifests) {
    const auto service = service_for();
    const std::string url = "\"installer_url\": \"" + SITE + "/s.exe\"";
    const std::string sha = "\"sha256\": \"" + DIGEST + "\"";
    const std::string bad_digest = "The update manifest has an invalid SHA-256 value.";
    const std::string bad_version =
        "The update manifest has an invalid version (more than 64 characters, or characters "
        "that are not printable).";
    // The version is pasted into the JSON unescaped. A line break must therefore come as a
    // backslash and an n, which the parser turns into the real character; a raw one would make the
    // JSON itself unreadable.
    const auto with_version = [&](const std::string& version) {
        return "{\"version\": \"" + version + "\", " + url + ", " + sha + "}";
    };
    // Some rows pin more than a message. A missing member is reported by its quoted name alone,
    // and a null version counts as missing. The row with a foreign host and a digest of 1 expects
    // the host error, so the address is judged before the digest. The digest rows miss by one
    // digit either way, or have the right length with a "g" in it. "1." and 63 nines make 65
    // characters, one over the limit.
    const struct {
        std::string body;
        std::string error;
    } cases[] = {
        {"[1, 2]", "The update manifest did not return a JSON object."},
        {"\"text\"", "The update manifest did not return a JSON object."},
        {"{\"version\": ", "The update manifest is not readable JSON."},
        {"{\"version\": \"1\xff\"}", "The update manifest is not readable JSON."},
        {"{" + url + ", " + sha + "}", "'version'"},
        {"{\"version\": null, " + url + ", " + sha + "}", "'version'"},
        {"{\"version\": \"9\", " + sha + "}", "'installer_url'"},
        {"{\"version\": \"9\", " + url + "}", "'sha256'"},
        {"{\"version\": \"9\", " + url + ", \"sha256\": \"" + std::string(63, 'a') + "\"}",
         bad_digest},
        {"{\"version\": \"9\", " + url + ", \"sha256\": \"" + std::string(65, 'a') + "\"}",
         bad_digest},
        {"{\"version\": \"9\", " + url + ", \"sha256\": \"" + std::string(63, 'a') + "g\"}",
         bad_digest},
        {manifest_with(", \"release_notes_url\": \"http://" + HOST + "/notes\""),
         "Update URLs must use HTTPS."},
        {"{\"version\": \"9\", \"installer_url\": \"https://evil.example/s.exe\", \"sha256\": 1}",
         "Update URL host is not allowed: evil.example"},
        // Read as text, a value this deep would overflow the stack.
        {manifest_with(", \"summary\": " + std::string(100000, '[') + std::string(100000, ']')),
         "The update manifest is not readable JSON: it nests more than 256 levels deep."},
        // A version no release has: one past the limit, a thousand digits, a line break.
        {with_version("1." + std::string(63, '9')), bad_version},
        {with_version(std::string(1000, '9')), bad_version},
        {with_version("9\\n[2026-01-01 00:00:00] Monitoring started"), bad_version},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { service._read_manifest(c.body); }), c.error) << c.body;
    }
}

}  // namespace
}  // namespace corvane::update
