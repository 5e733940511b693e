/*
 * Runs an emulator of Google sign-in and Drive on a loopback port and checks its answers over real
 * HTTP. The fixture starts a new emulator for every test, and its helpers form a chain: consent
 * yields a code, exchange turns the code into tokens, and the access token then goes into the
 * bearer header of the Drive calls. Tests also reach into the same emulator directly, to seed
 * items, move its clock, inject faults or read its state, so an HTTP answer can be compared with
 * what was really stored. Order matters in many tests, because codes, fault rules, upload sessions
 * and positions in the item list all depend on earlier calls.
 */
#include "google_emulator.h"

#include "emulator_util.h"

#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace corvane::emulator {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;

constexpr const char* SCOPE = "https://www.googleapis.com/auth/drive.file";
// Nothing has to listen here: the client does not follow redirects, so this address is only
// compared as the start of the Location header.
constexpr const char* REDIRECT = "http://127.0.0.1:5999/";
// RFC 7636's example pair.
constexpr const char* VERIFIER = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
// The S256 form of VERIFIER: its SHA-256 in base64url without padding, so 32 bytes become 43
// characters. Changing one of the two constants means recomputing the other.
constexpr const char* CHALLENGE = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
// 262144 bytes, the unit in which a resumable upload must be cut: chunks other than the last have
// to be a multiple of it.
constexpr std::size_t KIB256 = 256 * 1024;

// Splits the part after '?' at '&' and decodes the values, but not the keys. A key without '='
// maps to an empty value, and of duplicate keys the last one wins. A URL without '?' gives an
// empty map, so a test that looks up a missing key with [] sees an empty string rather than a
// crash.
std::map<std::string, std::string> query_of(const std::string& url) {
    std::map<std::string, std::string> out;
    auto q = url.find('?');
    if (q == std::string::npos) return out;
    std::string rest = url.substr(q + 1);
    std::size_t start = 0;
    while (start < rest.size()) {
        std::size_t end = rest.find('&', start);
        if (end == std::string::npos) end = rest.size();
        std::string pair = rest.substr(start, end - start);
        std::size_t eq = pair.find('=');
        // With no '=' eq is npos, and substr(0, npos) takes the whole pair as the key.
        out[pair.substr(0, eq)] =
            percent_decode(eq == std::string::npos ? "" : pair.substr(eq + 1), true);
        // Steps over the '&'. After the last pair this is rest.size() + 1, which ends the loop.
        start = end + 1;
    }
    return out;
}

// Keys are appended as they are and only values are encoded, so keys must be plain words. With q =
// "a b" and fields = "id" the result has '?' before the first pair and '&' before the second;
// without parameters the path comes back unchanged.
std::string with_query(const std::string& path, const httplib::Params& params) {
    std::string url = path;
    char separator = '?';
    for (const auto& [key, value] : params) {
        url += separator + key + "=" + percent_encode(value);
        separator = '&';
    }
    return url;
}

// Seconds since 1970 of an RFC 3339 time in UTC ("2026-12-21T10:05:03.250Z").
long long seconds_of(const std::string& rfc3339) {
    // Zeroed first because strptime fills in only the fields its format names.
    std::tm parts{};
    // Parsing stops after the seconds, so a fraction and the final 'Z' are ignored: 10:05:03.250Z
    // counts as 10:05:03. Text that does not match gives -1.
    if (!strptime(rfc3339.c_str(), "%Y-%m-%dT%H:%M:%S", &parts)) return -1;
    // timegm reads the fields as UTC; mktime would apply the machine's time zone.
    return static_cast<long long>(timegm(&parts));
}

// Repeatable test content in which misplaced chunks show. i * 131 alone would repeat every 256
// bytes; adding i / 7 stretches the period to 1792. Since 262144 is no multiple of 1792, the
// second chunk starts differently from the first: byte 0 is 0, byte 262144 is 73.
std::string pattern_bytes(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return s;
}

// Owns one emulator and one client connected to it. Helpers that return a value use EXPECT instead
// of ASSERT, because ASSERT can only leave a function returning void; they hand back something
// empty when no answer came, and the calling test goes on.
class GoogleEmulatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        GoogleEmulator::Options options;
        // A short, known lifetime: the tests check it as expires_in and step the clock just past
        // it.
        options.access_token_lifetime_seconds = 600;
        emu = std::make_unique<GoogleEmulator>(options);
        // Has to come before the client is made, which needs the port the running emulator listens
        // on.
        emu->start();
        client = std::make_unique<httplib::Client>("127.0.0.1", emu->port());
        client->set_read_timeout(5, 0);
    }

    // Consent; returns the redirect's query. (This client decodes Location
    // headers itself, so the state holds no character that would be lost.)
    std::map<std::string, std::string> consent(const std::string& challenge,
                                               const std::string& method,
                                               const std::string& redirect = REDIRECT) {
        // The parameters of a browser's consent request. Challenge and method are added only when
        // given, so empty arguments stand for a sign-in without PKCE, not for empty parameters.
        httplib::Params p = {{"client_id", "123-abc.apps.example"},
                             {"redirect_uri", redirect},
                             {"response_type", "code"},
                             {"scope", SCOPE},
                             {"state", "st te/1"}};
        if (!challenge.empty()) p.emplace("code_challenge", challenge);
        if (!method.empty()) p.emplace("code_challenge_method", method);
        // The 302 itself is the result wanted here; httplib does not follow redirects unless told
        // to, so Location can still be read.
        auto res = client->Get(with_query("/o/oauth2/auth", p));
        EXPECT_TRUE(res);
        if (!res) return {};
        EXPECT_EQ(res->status, 302) << res->body;
        std::string location = res->get_header_value("Location");
        // rfind with position 0 matches only at the very start, which makes it a prefix test.
        EXPECT_EQ(location.rfind(redirect, 0), 0u) << location;
        return query_of(location);
    }

    // Trades a code for tokens with a form-encoded POST. The redirect must be the one given to
    // consent, and the verifier must fit its challenge. An empty verifier is still sent, as an
    // empty field. The raw result is returned so that callers can check refusals too.
    httplib::Result exchange(const std::string& code, const std::string& verifier,
                             const std::string& redirect = REDIRECT) {
        httplib::Params form = {{"grant_type", "authorization_code"},
                                {"code", code},
                                {"client_id", "123-abc.apps.example"},
                                {"client_secret", "secret"},
                                {"redirect_uri", redirect},
                                {"code_verifier", verifier}};
        return client->Post("/token", form);
    }

    // The whole sign-in in one step, for tests that only need a token. A later call gives a new,
    // independent access token, which a test needs after moving the clock beyond the first one's
    // lifetime.
    json sign_in() {
        auto code = consent(CHALLENGE, "S256")["code"];
        auto res = exchange(code, VERIFIER);
        EXPECT_TRUE(res && res->status == 200);
        return res ? json::parse(res->body) : json();
    }

    httplib::Headers bearer(const std::string& token) {
        return {{"Authorization", "Bearer " + token}};
    }

    // Runs a search with q and, by default, asks for only the id and name of each hit. Both go
    // through with_query, so quotes, spaces and backslashes in q arrive intact.
    httplib::Result list(const std::string& token, const std::string& q,
                         const std::string& fields = "files(id,name)") {
        return client->Get(with_query("/drive/v3/files", {{"q", q}, {"fields", fields}}),
                           bearer(token));
    }

    // Starts a create session; returns the path+query of the session address.
    std::string start_session(const std::string& token, const json& metadata) {
        // Metadata goes in this first request; the content follows in PUTs to the address returned
        // in Location.
        auto res = client->Post("/upload/drive/v3/files?uploadType=resumable&fields=id",
                                bearer(token), metadata.dump(), "application/json; charset=UTF-8");
        EXPECT_TRUE(res && res->status == 200);
        if (!res) return {};
        std::string location = res->get_header_value("Location");
        EXPECT_EQ(location.rfind(emu->base_url() + "/upload/drive/v3/files?", 0), 0u);
        EXPECT_THAT(location, HasSubstr("upload_id="));
        // Location is absolute, but the client already knows its host and wants only a path, so
        // the base URL is cut off. The prefix check above is what makes this cut meaningful.
        return location.substr(emu->base_url().size());
    }

    httplib::Result put_range(const std::string& session, const std::string& range,
                              const std::string& body) {
        return client->Put(session, {{"Content-Range", range}}, body, "application/octet-stream");
    }

    // Declared before the client, so it is destroyed after it: members go in reverse order, and
    // the connection closes while the emulator still exists.
    std::unique_ptr<GoogleEmulator> emu;
    std::unique_ptr<httplib::Client> client;
};

TEST_F(GoogleEmulatorTest, CodeExchangeChecksPkceRedirectAndUsesCodeOnce) {
    // This code is kept aside while the failing cases run on codes of their own, and is redeemed
    // afterwards. That also shows that failures with other codes leave it usable.
    auto redirect = consent(CHALLENGE, "S256");
    EXPECT_EQ(redirect["state"], "st te/1");
    EXPECT_EQ(redirect["scope"], SCOPE);
    ASSERT_FALSE(redirect["code"].empty());

    // Each failed exchange also uses the code up, so every case gets its own.
    struct Case {
        const char* what;
        std::string verifier;
        std::string redirect;
    };
    // Every case breaks one thing only. The wrong verifier has 43 characters, the shortest length
    // PKCE allows, so it fails on its hash and not on its length; the other redirect differs from
    // the first just in its port.
    for (const Case& c :
         {Case{"wrong verifier", std::string(43, 'x'), REDIRECT}, Case{"no verifier", "", REDIRECT},
          Case{"other redirect", VERIFIER, "http://127.0.0.1:6000/"}}) {
        auto res = exchange(consent(CHALLENGE, "S256")["code"], c.verifier, c.redirect);
        ASSERT_TRUE(res) << c.what;
        EXPECT_EQ(res->status, 400) << c.what;
        EXPECT_EQ(json::parse(res->body)["error"], "invalid_grant") << c.what;
    }

    auto good = exchange(redirect["code"], VERIFIER);
    ASSERT_TRUE(good);
    ASSERT_EQ(good->status, 200) << good->body;
    json tokens = json::parse(good->body);
    EXPECT_EQ(tokens["token_type"], "Bearer");
    EXPECT_EQ(tokens["expires_in"], 600);
    EXPECT_EQ(tokens["scope"], SCOPE);
    EXPECT_FALSE(tokens["refresh_token"].get<std::string>().empty());
    // The nested selection must return exactly these two fields, which is why whole JSON documents
    // are compared: an extra field would fail as well.
    auto about = client->Get("/drive/v3/about?fields=user(displayName,emailAddress)",
                             bearer(tokens["access_token"]));
    ASSERT_TRUE(about);
    EXPECT_EQ(json::parse(about->body), json::parse(R"({"user":{"displayName":"Emulated User",
                                      "emailAddress":"user@example.com"}})"));

    // The same request that has just succeeded, so the refusal can only come from the code having
    // been used.
    auto again = exchange(redirect["code"], VERIFIER);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 400);
    EXPECT_EQ(json::parse(again->body)["error"], "invalid_grant");

    // plain: the verifier is the challenge.
    std::string plain(50, 'p');
    auto plain_res = exchange(consent(plain, "plain")["code"], plain);
    ASSERT_TRUE(plain_res);
    EXPECT_EQ(plain_res->status, 200) << plain_res->body;
}

TEST_F(GoogleEmulatorTest, ConsentRefusesBadRequestsAndHonoursDenyMode) {
    for (std::string redirect : {"https://127.0.0.1:5999/", "http://example.com:5999/",
                                 "http://127.0.0.1.example.com/", "urn:ietf:wg:oauth:2.0:oob"}) {
        auto res = client->Get("/o/oauth2/auth",
                               {{"client_id", "1-a"},
                                {"redirect_uri", redirect},
                                {"response_type", "code"},
                                {"scope", SCOPE}},
                               httplib::Headers{});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400) << redirect;
        // A redirect address that was refused must not be redirected to, so the error is shown in
        // the answer itself.
        EXPECT_FALSE(res->has_header("Location")) << redirect;
    }
    // IPv6 loopback and a path after the port are accepted.
    EXPECT_FALSE(consent("", "", "http://[::1]:7000/done")["code"].empty());

    // Denial is a normal outcome of a valid request: it travels back through the redirect, with
    // the state, so that the waiting program can match it to its sign-in.
    emu->set_deny(true);
    auto denied = consent(CHALLENGE, "S256");
    EXPECT_EQ(denied["error"], "access_denied");
    EXPECT_EQ(denied["state"], "st te/1");
    // count is used because [] would insert the missing key.
    EXPECT_EQ(denied.count("code"), 0u);
}

TEST_F(GoogleEmulatorTest, RefreshExpiryAndRevocation) {
    json tokens = sign_in();
    std::string refresh = tokens["refresh_token"];
    // A cheap call that needs a token; its status tells whether the token is accepted at the
    // moment.
    auto about = [&](const std::string& token) {
        return client->Get("/drive/v3/about?fields=user", bearer(token));
    };
    ASSERT_EQ(about(tokens["access_token"])->status, 200);

    // One second past the lifetime of 600 set in SetUp. No real waiting is involved.
    emu->advance_clock(601);
    auto expired = about(tokens["access_token"]);
    ASSERT_TRUE(expired);
    EXPECT_EQ(expired->status, 401);
    json error = json::parse(expired->body)["error"];
    EXPECT_EQ(error["code"], 401);
    EXPECT_EQ(error["errors"][0]["reason"], "authError");
    EXPECT_EQ(error["errors"][0]["location"], "Authorization");
    EXPECT_EQ(error["errors"][0]["locationType"], "header");

    // The refresh token outlives the access token, so this works after the clock was moved.
    auto refreshed = client->Post("/token", httplib::Params{{"grant_type", "refresh_token"},
                                                            {"refresh_token", refresh},
                                                            {"client_id", "123-abc.apps.example"},
                                                            {"client_secret", "secret"}});
    ASSERT_TRUE(refreshed);
    ASSERT_EQ(refreshed->status, 200) << refreshed->body;
    json fresh = json::parse(refreshed->body);
    // A renewal hands out no new refresh token; the client has to keep the one it has.
    EXPECT_FALSE(fresh.contains("refresh_token"));
    EXPECT_EQ(about(fresh["access_token"])->status, 200);

    // Ends the current access tokens without moving the clock, so the token obtained a moment ago
    // is refused at once.
    emu->expire_tokens();
    EXPECT_EQ(about(fresh["access_token"])->status, 401);

    // From here on the refresh token itself is dead. The same kind of request that worked above
    // must now fail with this exact body, which tells a client to ask for consent again.
    emu->revoke(refresh);
    auto after_revoke =
        client->Post("/token", httplib::Params{{"grant_type", "refresh_token"},
                                               {"refresh_token", refresh},
                                               {"client_id", "123-abc.apps.example"}});
    ASSERT_TRUE(after_revoke);
    EXPECT_EQ(after_revoke->status, 400);
    EXPECT_EQ(json::parse(after_revoke->body), json::parse(R"({"error":"invalid_grant",
                              "error_description":"Token has been expired or revoked."})"));
}

TEST_F(GoogleEmulatorTest, DriveEndpointsNeedAValidBearer) {
    // A real folder, so that the PATCH below would find its target; its 401 then shows that the
    // token is checked whether or not the id exists.
    std::string folder = emu->add_folder("F");
    // No header, an unknown token, and a scheme other than Bearer. All three must look the same to
    // the client: 401 with authError.
    for (const httplib::Headers& headers :
         {httplib::Headers{}, httplib::Headers{{"Authorization", "Bearer nonsense"}},
          httplib::Headers{{"Authorization", "Basic abc"}}}) {
        // Results cannot be copied, only moved; the temporaries are moved in here and read by
        // reference below.
        std::vector<httplib::Result> results;
        results.push_back(client->Get("/drive/v3/about?fields=user", headers));
        results.push_back(client->Get("/drive/v3/files", headers));
        results.push_back(client->Post("/drive/v3/files?fields=id", headers, R"({"name":"x"})",
                                       "application/json"));
        results.push_back(client->Post("/upload/drive/v3/files?uploadType=resumable", headers, "{}",
                                       "application/json"));
        results.push_back(
            client->Patch("/upload/drive/v3/files/" + folder + "?uploadType=resumable", headers, "",
                          "application/json"));
        for (auto& res : results) {
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, 401) << res->body;
            EXPECT_EQ(json::parse(res->body)["error"]["errors"][0]["reason"], "authError");
        }
    }
    // A refused request must leave nothing behind, not even an upload session that was opened
    // before the token was checked.
    EXPECT_EQ(emu->dump_state()["upload_sessions"].size(), 0u);
}

// The seeded names are chosen to collide: "Photos" exists as a trashed folder in Dest and as a
// live folder in the root, and "photos" as a file in Dest. A query that ignores the parent, the
// type or the trash flag therefore returns a wrong set.
TEST_F(GoogleEmulatorTest, ListQueriesEscapingCaseAndTrash) {
    std::string token = sign_in()["access_token"];
    std::string dest = emu->add_folder("Dest");
    emu->add_folder("Tom's notes", dest);
    emu->add_folder("a\\b", dest);
    emu->add_folder("Photos", dest, /*trashed=*/true);
    emu->add_folder("Photos", "root");
    emu->add_file("photos", "abc", dest);

    const std::string folder = "mimeType = 'application/vnd.google-apps.folder'";
    const std::string in_dest = "'" + dest + "' in parents";
    struct Case {
        std::string q;
        std::vector<std::string> names;
    };
    const std::vector<Case> cases = {
        {"name = 'tom\\'s NOTES' and " + in_dest, {"Tom's notes"}},
        {"name = 'a\\\\b' and " + in_dest, {"a\\b"}},
        {"name = 'photos' and " + in_dest, {"Photos", "photos"}},
        {"name = 'photos' and " + in_dest + " and trashed = false", {"photos"}},
        {"name = 'Photos' and " + in_dest + " and " + folder + " and trashed = false", {}},
        {"name = 'Photos' and 'root' in parents", {"Photos"}},
        {in_dest + " and not " + folder, {"photos"}},
        {in_dest + " and (name contains 'note' or name = 'A\\\\B')", {"Tom's notes", "a\\b"}},
        {"name != 'dest' and trashed = true", {"Photos"}},
    };
    for (const Case& c : cases) {
        auto res = list(token, c.q);
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200) << c.q << "\n" << res->body;
        json body = json::parse(res->body);
        ASSERT_EQ(body.size(), 1u) << body;  // only the selected "files"
        std::vector<std::string> names;
        for (const auto& f : body["files"]) {
            EXPECT_EQ(f.size(), 2u) << f;  // id and name only
            names.push_back(f["name"]);
        }
        // Only the set of names is promised here, not their order.
        EXPECT_THAT(names, UnorderedElementsAreArray(c.names)) << c.q;
    }

    // In turn: a string without its end quote, an unknown escape, a value without quotes, an open
    // parenthesis, an unknown field, and a value that is neither true nor false. They must be
    // reported as 400, since an empty result would look like "no such file" to a client.
    for (std::string bad : {"name = 'unterminated", "name = 'bad \\x escape'", "name = notquoted",
                            "(name = 'a'", "owner = 'x'", "trashed = maybe"}) {
        auto res = list(token, bad);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400) << bad;
    }
}

TEST_F(GoogleEmulatorTest, ListPagesThroughEverything) {
    std::string token = sign_in()["access_token"];
    for (int i = 0; i < 5; ++i) emu->add_folder("f" + std::to_string(i));
    std::vector<std::string> seen;
    std::string page;
    // Five items at two per page take three requests: f0 f1, f2 f3, f4. The limit of ten only
    // keeps the test from running forever should a page token be returned every time.
    for (int guard = 0; guard < 10; ++guard) {
        // nextPageToken has to be named in fields; the selection drops whatever it does not name,
        // and the loop would then stop after the first page.
        httplib::Params p = {{"pageSize", "2"}, {"fields", "nextPageToken,files(name)"}};
        if (!page.empty()) p.emplace("pageToken", page);
        auto res = client->Get(with_query("/drive/v3/files", p), bearer(token));
        ASSERT_TRUE(res && res->status == 200);
        json body = json::parse(res->body);
        for (const auto& f : body["files"]) seen.push_back(f["name"]);
        // A missing token marks the last page.
        if (!body.contains("nextPageToken")) break;
        page = body["nextPageToken"];
    }
    // Compared in order, so an item that is repeated, skipped or moved between pages fails the
    // test.
    EXPECT_EQ(seen, (std::vector<std::string>{"f0", "f1", "f2", "f3", "f4"}));
}

TEST_F(GoogleEmulatorTest, CreateFolderAndUnknownIds) {
    std::string token = sign_in()["access_token"];
    auto res = client->Post("/drive/v3/files?fields=id", bearer(token),
                            R"({"name":"It's","mimeType":"application/vnd.google-apps.folder",
                                "parents":["root"]})",
                            "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    json created = json::parse(res->body);
    ASSERT_EQ(created.size(), 1u);
    // The new folder is at index 0 because the root is not listed among the items.
    json item = emu->dump_state()["items"][0];
    EXPECT_EQ(item["id"], created["id"]);
    EXPECT_EQ(item["name"], "It's");
    // "root" is an alias in requests; what gets stored is the real id.
    EXPECT_EQ(item["parents"], json::array({GoogleEmulator::ROOT_ID}));

    auto missing_parent = client->Post("/drive/v3/files?fields=id", bearer(token),
                                       R"({"name":"x","parents":["nope"]})", "application/json");
    ASSERT_TRUE(missing_parent);
    EXPECT_EQ(missing_parent->status, 404);
    // The message names the id that was not found, here the parent and below the file, in the same
    // form.
    EXPECT_EQ(json::parse(missing_parent->body)["error"]["message"], "File not found: nope.");
    auto missing_file =
        client->Patch("/upload/drive/v3/files/nope?uploadType=resumable", bearer(token), "", "");
    ASSERT_TRUE(missing_file);
    EXPECT_EQ(missing_file->status, 404);
    EXPECT_EQ(json::parse(missing_file->body)["error"]["message"], "File not found: nope.");
}

TEST_F(GoogleEmulatorTest, ResumableUploadInTwoChunksWithStatusQueries) {
    std::string token = sign_in()["access_token"];
    std::string dest = emu->add_folder("Dest");
    // 263144 bytes: one full chunk of 262144 and a last one of 1000.
    std::string content = pattern_bytes(KIB256 + 1000);
    std::string total = std::to_string(content.size());
    std::string session = start_session(token, {{"name", "data.bin"}, {"parents", {dest}}});

    // With nothing stored there is no range to report, so the Range header is absent. A client has
    // to read that as "start at byte 0".
    auto query = put_range(session, "bytes */" + total, "");
    ASSERT_TRUE(query);
    EXPECT_EQ(query->status, 308);
    EXPECT_FALSE(query->has_header("Range"));

    // A short non-final chunk is refused and stores nothing.
    auto short_chunk = put_range(session, "bytes 0-999/" + total, content.substr(0, 1000));
    ASSERT_TRUE(short_chunk);
    EXPECT_EQ(short_chunk->status, 400);

    // The range ends at 262143 because both ends are included. The answer 308 means that more is
    // expected, and its Range tells how much has been kept.
    auto first = put_range(session, "bytes 0-262143/" + total, content.substr(0, KIB256));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 308);
    EXPECT_EQ(first->get_header_value("Range"), "bytes=0-262143");
    query = put_range(session, "bytes */" + total, "");
    ASSERT_TRUE(query);
    EXPECT_EQ(query->status, 308);
    EXPECT_EQ(query->get_header_value("Range"), "bytes=0-262143");

    // Bytes 262144-263143 of 263144. It has the same 1000 bytes as the chunk refused above, but is
    // accepted because it reaches the end of the file.
    auto last =
        put_range(session, "bytes 262144-" + std::to_string(content.size() - 1) + "/" + total,
                  content.substr(KIB256));
    ASSERT_TRUE(last);
    ASSERT_EQ(last->status, 200) << last->body;
    json file = json::parse(last->body);
    ASSERT_EQ(file.size(), 1u);  // fields=id
    EXPECT_EQ(emu->item_content(file["id"]), content);
    // Index 1, since Dest was added first. The file keeps this place when it is updated later,
    // although Other is added in between.
    json item = emu->dump_state()["items"][1];
    EXPECT_EQ(item["name"], "data.bin");
    EXPECT_EQ(item["parents"], json::array({dest}));
    EXPECT_EQ(item["size"], content.size());

    // Update: content only; the user's rename and move in Drive stay.
    std::string other = emu->add_folder("Other");
    emu->update_item(file["id"], {{"name", "renamed"}, {"parents", {other}}});
    auto start = client->Patch("/upload/drive/v3/files/" + file["id"].get<std::string>() +
                                   "?uploadType=resumable&fields=id",
                               bearer(token), "", "");
    ASSERT_TRUE(start && start->status == 200);
    std::string update = start->get_header_value("Location").substr(emu->base_url().size());
    // A PUT without Content-Range carries the whole content in one go.
    auto whole = client->Put(update, "abc", "application/octet-stream");
    ASSERT_TRUE(whole);
    ASSERT_EQ(whole->status, 200) << whole->body;
    EXPECT_EQ(json::parse(whole->body)["id"], file["id"]);
    json updated = emu->dump_state()["items"][1];
    EXPECT_EQ(updated["name"], "renamed");
    EXPECT_EQ(updated["parents"], json::array({other}));
    // One revision from the upload and one from this update; the rename and the move do not count.
    EXPECT_EQ(updated["revisions"], 2);
    EXPECT_EQ(updated["size"], 3);
    // The published MD5 of "abc", so the checksum is tested against a known value and not against
    // the emulator's own arithmetic. The SHA-256 below is likewise the well-known one for "abc".
    EXPECT_EQ(updated["md5Checksum"], "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(updated["sha256Checksum"],
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // An expired session is gone.
    std::string stale = start_session(token, {{"name", "late.bin"}});
    emu->expire_upload_sessions();
    // Even a status query gets 404, which tells a client that resuming is pointless and that it
    // must start a new session.
    auto gone = put_range(stale, "bytes */10", "");
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 404);
}

TEST_F(GoogleEmulatorTest, InjectedStatusCountsDown) {
    std::string token = sign_in()["access_token"];
    // The first matching request passes because of skip, the next two fail because of count, and
    // the fourth passes again as the rule is used up.
    emu->inject_fault({.method = "GET",
                       .path = "/drive/v3/about",
                       .count = 2,
                       .skip = 1,
                       .status = 403,
                       .reason = "userRateLimitExceeded"});
    std::vector<int> statuses;
    for (int i = 0; i < 4; ++i) {
        auto res = client->Get("/drive/v3/about?fields=user", bearer(token));
        ASSERT_TRUE(res);
        statuses.push_back(res->status);
        if (res->status == 403) {
            json error = json::parse(res->body)["error"];
            EXPECT_EQ(error["code"], 403);
            EXPECT_EQ(error["errors"][0]["reason"], "userRateLimitExceeded");
            EXPECT_EQ(error["errors"][0]["domain"], "usageLimits");
        }
    }
    EXPECT_EQ(statuses, (std::vector<int>{200, 403, 403, 200}));
    // Requests answered by a fault are counted too. The key is method and path without the query
    // string.
    EXPECT_EQ(emu->request_count("GET /drive/v3/about"), 4);
    EXPECT_TRUE(emu->dump_state()["faults"].empty());
}

TEST_F(GoogleEmulatorTest, ProbableFaultsHitByChanceAndSpareToLaterRules) {
    std::string token = sign_in()["access_token"];
    // Both counts lie far above the 400 requests sent, so neither rule runs out. The order of the
    // two matters: a request spared by the first is offered to the second, which has no chance
    // involved and takes it.
    emu->inject_fault(
        {.path = "/drive/v3/about", .count = 100000, .status = 503, .probability = 0.5});
    emu->inject_fault({.path = "/drive/v3/about", .count = 100000, .status = 429});
    std::map<int, int> statuses;
    for (int i = 0; i < 400; ++i) {
        auto res = client->Get("/drive/v3/about?fields=user", bearer(token));
        ASSERT_TRUE(res);
        ++statuses[res->status];
    }
    // Every spared request met the second rule; about half met the first.
    EXPECT_EQ(statuses[503] + statuses[429], 400);
    // The expected number is 200 with a standard deviation of 10, since 400 * 0.5 * 0.5 = 100. The
    // bounds are ten deviations away, so chance will practically not fail this test.
    EXPECT_GT(statuses[503], 100);
    EXPECT_LT(statuses[503], 300);
    json faults = emu->dump_state()["faults"];
    ASSERT_EQ(faults.size(), 2u);
    // Only real hits use up the count; a spared request leaves it alone.
    EXPECT_EQ(faults[0]["count"], 100000 - statuses[503]);
    EXPECT_EQ(faults[0]["probability"], 0.5);

    for (const char* bad : {R"({"probability":0})", R"({"probability":1.5})"}) {
        auto answer = client->Post("/__emulator/faults", bad, "application/json");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 400) << bad;
    }
}

TEST_F(GoogleEmulatorTest, DroppedConnectionsAndPartialCommits) {
    std::string token = sign_in()["access_token"];
    // The connection is cut before the request is carried out, so the client gets no result and
    // the item list stays empty.
    emu->inject_fault({.method = "POST", .path = "/drive/v3/files", .drop = true});
    auto dropped = client->Post("/drive/v3/files?fields=id", bearer(token), R"({"name":"x"})",
                                "application/json");
    EXPECT_FALSE(dropped);
    EXPECT_TRUE(emu->dump_state()["items"].empty());

    // Work done, answer lost: the folder exists although the client saw nothing.
    emu->inject_fault({.method = "POST", .path = "/drive/v3/files", .drop_response = true});
    EXPECT_FALSE(client->Post("/drive/v3/files?fields=id", bearer(token), R"({"name":"y"})",
                              "application/json"));
    EXPECT_EQ(emu->dump_state()["items"].size(), 1u);

    std::string content = pattern_bytes(3 * KIB256);
    std::string total = std::to_string(content.size());
    std::string session = start_session(token, {{"name", "big.bin"}});
    // Drop in the middle of the chunk: the first 100000 bytes are kept.
    emu->inject_fault(
        {.method = "PUT", .path = "/upload/", .drop_after_bytes = 100000, .chunks_only = true});
    EXPECT_FALSE(
        put_range(session, "bytes 0-" + std::to_string(content.size() - 1) + "/" + total, content));
    // After a lost connection the client cannot know what arrived. This query tells it: bytes 0 to
    // 99999, so the next byte to send is 100000.
    auto query = put_range(session, "bytes */" + total, "");
    ASSERT_TRUE(query);
    EXPECT_EQ(query->status, 308);
    EXPECT_EQ(query->get_header_value("Range"), "bytes=0-99999");

    // A partial commit keeps fewer bytes than were sent, and says so; commit_bytes
    // counts from the chunk's first byte.
    emu->inject_fault({.method = "PUT",
                       .path = "/upload/",
                       .commit_bytes = 2 * KIB256 - 100000,
                       .chunks_only = true});
    auto partial =
        put_range(session, "bytes 100000-" + std::to_string(content.size() - 1) + "/" + total,
                  content.substr(100000));
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->status, 308);
    EXPECT_EQ(partial->get_header_value("Range"), "bytes=0-" + std::to_string(2 * KIB256 - 1));

    // Resending bytes that are already stored is harmless: the overlap is skipped.
    auto rest =
        put_range(session, "bytes 262144-" + std::to_string(content.size() - 1) + "/" + total,
                  content.substr(KIB256));
    ASSERT_TRUE(rest);
    ASSERT_EQ(rest->status, 200) << rest->body;
    EXPECT_EQ(emu->item_content(json::parse(rest->body)["id"]), content);
    // The finished session stays visible in the state, marked complete.
    json s = emu->dump_state()["upload_sessions"][0];
    EXPECT_EQ(s["bytes_stored"], content.size());
    EXPECT_TRUE(s["complete"]);
}

TEST_F(GoogleEmulatorTest, ControlApiOverHttp) {
    // The control routes need no bearer token, so a test program can prepare the emulator before
    // anyone signs in.
    auto seeded = client->Post("/__emulator/items", R"({"name":"Seeded","trashed":true})",
                               "application/json");
    ASSERT_TRUE(seeded && seeded->status == 200);
    std::string id = json::parse(seeded->body)["id"];
    auto fault = client->Post(
        "/__emulator/faults",
        R"({"method":"GET","path":"/drive/v3/files","count":1,"status":503,"reason":"backendError"})",
        "application/json");
    ASSERT_TRUE(fault && fault->status == 200);
    auto identity = client->Post("/__emulator/identity", R"({"email":"","display_name":"Ann"})",
                                 "application/json");
    ASSERT_TRUE(identity && identity->status == 200);
    // A rule that could never fire is refused. The count of one fault below confirms that it was
    // not stored.
    auto bad = client->Post("/__emulator/faults", R"({"count":0})", "application/json");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);

    json state = json::parse(client->Get("/__emulator/state")->body);
    EXPECT_EQ(state["items"][0]["id"], id);
    EXPECT_EQ(state["items"][0]["trashed"], true);
    EXPECT_EQ(state["faults"].size(), 1u);
    EXPECT_EQ(state["identity"]["display_name"], "Ann");

    // Sign-in still works with the fault pending, because the rule matches only GET on the file
    // list.
    std::string token = sign_in()["access_token"];
    auto failed = client->Get("/drive/v3/files", bearer(token));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 503);
    EXPECT_EQ(json::parse(failed->body)["error"]["errors"][0]["reason"], "backendError");

    // Reset clears items and the request log and restores the default identity, undoing the change
    // made above.
    ASSERT_EQ(client->Post("/__emulator/reset", "", "application/json")->status, 200);
    state = emu->dump_state();
    EXPECT_TRUE(state["items"].empty());
    EXPECT_TRUE(state["requests"].empty());
    EXPECT_EQ(state["identity"]["email"], "user@example.com");
}

TEST_F(GoogleEmulatorTest, PickerStandInAnswersWithTheChosenFolder) {
    // Added first and trashed, so it would be the one picked if the default choice did not pass
    // over trashed folders.
    emu->add_folder("Gone", "root", /*trashed=*/true);
    std::string first = emu->add_folder("First");
    std::string second = emu->add_folder("Second");
    // Fetches the script anew, since the picker's result is written into it when it is served;
    // changing the result affects only later fetches.
    auto script = [&] {
        auto res = client->Get("/js/api.js");
        EXPECT_TRUE(res && res->status == 200);
        return res ? res->body : std::string();
    };
    // Without any setting, the first live folder counts as picked.
    EXPECT_THAT(script(), HasSubstr(R"({"action":"picked","docs":[{"id":")" + first + "\""));
    emu->set_picker_result("picked", second);
    EXPECT_THAT(script(), HasSubstr(R"("id":")" + second + "\""));
    emu->set_picker_result("cancel");
    std::string cancelled = script();
    EXPECT_THAT(cancelled, HasSubstr(R"(var result = {"action":"cancel"};)"));
    // Even a cancelled picker must provide the loader function that the page calls.
    EXPECT_THAT(cancelled, HasSubstr("window.gapi.load"));
}

}  // namespace
}  // namespace corvane::emulator

namespace corvane::emulator {
namespace {

// Everything worth saving is set up first: a refresh token, a folder, a file inside it and a
// trashed folder.
TEST_F(GoogleEmulatorTest, SavedStateResumesInTheNextEmulator) {
    const std::string refresh = sign_in()["refresh_token"];
    const std::string folder = emu->add_folder("Backups");
    const std::string file = emu->add_file("notes.txt", pattern_bytes(3000), folder);
    emu->add_folder("Old", "root", /*trashed=*/true);
    // A random suffix keeps test runs on the same machine from sharing a directory.
    const std::filesystem::path saved =
        std::filesystem::temp_directory_path() / ("emulator-state-" + random_token(8));
    emu->save_state(saved.string());
    emu->save_state(saved.string());  // a second save replaces the first whole

    GoogleEmulator::Options options;
    options.email = "someone-else@example.com";
    GoogleEmulator next(options);
    // Loaded before start, so no request can be answered from an empty state.
    ASSERT_TRUE(next.load_state(saved.string()));
    next.start();
    EXPECT_EQ(next.dump_state()["items"], emu->dump_state()["items"]);
    EXPECT_EQ(next.item_content(file), pattern_bytes(3000));
    EXPECT_EQ(next.dump_state()["identity"]["email"], "user@example.com");

    // The earlier sign-in still renews, and new items get ids of their own.
    httplib::Client other("127.0.0.1", next.port());
    auto renewed = other.Post("/token", httplib::Params{{"grant_type", "refresh_token"},
                                                        {"refresh_token", refresh},
                                                        {"client_id", "123-abc.apps.example"},
                                                        {"client_secret", "s"}});
    ASSERT_TRUE(renewed);
    EXPECT_EQ(renewed->status, 200) << renewed->body;
    EXPECT_NE(next.add_folder("New"), folder);

    GoogleEmulator empty;
    // Two outcomes are kept apart: nothing saved gives false, a normal first run, while a file
    // that cannot be used throws.
    EXPECT_FALSE(empty.load_state((saved / "nothing-here").string()));
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // load_state reads it. The item has no fields at all.
    std::ofstream(saved / "state.json") << "{\"format\": 1, \"items\": [{}]}";
    EXPECT_THROW(empty.load_state(saved.string()), std::invalid_argument);
    // A failed load must not leave half of the saved items behind.
    EXPECT_TRUE(empty.dump_state()["items"].empty());
    std::filesystem::remove_all(saved);
}

TEST_F(GoogleEmulatorTest, PickerChooserOffersMyDriveFoldersAndMakesNewOnes) {
    const std::string token = sign_in()["access_token"];
    const std::string top = emu->add_folder("Top");
    emu->add_folder("Nested", top);
    emu->add_folder("Binned", "root", /*trashed=*/true);
    emu->set_picker_result("choose");
    auto script = client->Get("/js/api.js");
    ASSERT_TRUE(script);
    // Folders directly in the root are offered; the nested and the trashed one are checked to be
    // missing below.
    EXPECT_THAT(script->body, HasSubstr(R"("action":"choose","folders":[{"id":")" + top + "\""));
    EXPECT_THAT(script->body, Not(HasSubstr("Nested")));
    EXPECT_THAT(script->body, Not(HasSubstr("Binned")));
    EXPECT_THAT(script->body, HasSubstr(emu->base_url() + "/js/picker-new-folder"));

    // Answers come as a script that calls the named callback, so the results are read out of
    // JavaScript text instead of plain JSON.
    auto create = [&](const std::string& name, const std::string& with_token,
                      const std::string& callback = "done") {
        return client->Get(
            with_query("/js/picker-new-folder",
                       {{"name", name}, {"access_token", with_token}, {"callback", callback}}));
    };
    auto made = create("Laptop <backup>", token);
    ASSERT_TRUE(made);
    ASSERT_EQ(made->body.rfind("done({", 0), 0u) << made->body;
    EXPECT_THAT(made->body, HasSubstr(R"("name":"Laptop \u003cbackup>")"));
    // Removes "done(" in front, 5 characters, and ");" at the end, 2 characters, hence size minus
    // 7. What remains is the JSON argument.
    const json doc = json::parse(made->body.substr(5, made->body.size() - 7));
    EXPECT_EQ(emu->dump_state()["items"].back()["id"], doc["id"]);
    EXPECT_EQ(doc["parentId"], GoogleEmulator::ROOT_ID);

    EXPECT_THAT(create("Other", "not-a-token")->body, HasSubstr(R"("error":"Sign in again)"));
    EXPECT_THAT(create("", token)->body, HasSubstr(R"("error":"A folder needs a name.")"));
    // The callback name is copied into the script, so anything that is not a plain name is refused
    // with 400 instead of being called.
    EXPECT_EQ(create("Other", token, "alert(1)//")->status, 400);
    // Top, Nested, Binned and the laptop folder: the three refused calls made nothing.
    EXPECT_EQ(emu->dump_state()["items"].size(), 4u);
}

// Drive's modifiedTime: set when an item is made and when its content
// changes, not by a rename; what the folder pages show.
TEST_F(GoogleEmulatorTest, ModifiedTimeFollowsTheContent) {
    std::string token = sign_in()["access_token"];
    const std::string id = emu->add_file("a.txt", "one");
    // Reads the time through the API and checks that the state shows the same. The token is
    // captured by reference, so the lambda picks up the new one assigned further down.
    auto modified = [&] {
        auto res = client->Get("/drive/v3/files/" + id + "?fields=modifiedTime", bearer(token));
        EXPECT_TRUE(res && res->status == 200);
        const std::string from_get = res ? json::parse(res->body).value("modifiedTime", "") : "";
        EXPECT_EQ(emu->dump_state()["items"][0]["modifiedTime"], from_get);
        return from_get;
    };
    const std::string created = modified();
    ASSERT_EQ(created.size(), 24u) << created;  // 2026-12-21T10:05:03.250Z
    EXPECT_EQ(created.back(), 'Z');

    // An hour is well beyond the 600 seconds a token lives, hence the second sign-in.
    emu->advance_clock(3600);
    token = sign_in()["access_token"];  // the first one has expired meanwhile
    emu->update_item(id, {{"name", "b.txt"}});
    EXPECT_EQ(modified(), created);
    // uploadType=media replaces the content in a single request, without a session.
    auto res = client->Patch("/upload/drive/v3/files/" + id + "?uploadType=media", bearer(token),
                             "two", "text/plain");
    ASSERT_TRUE(res && res->status == 200);
    const std::string updated = modified();
    // The emulator's clock went on by an hour (and the test by a moment).
    const long long moved = seconds_of(updated) - seconds_of(created);
    EXPECT_GE(moved, 3600) << created << " " << updated;
    EXPECT_LE(moved, 3660) << created << " " << updated;
}

// The folder pages are read-only and exist only for folders.
TEST_F(GoogleEmulatorTest, FolderPagesAnswerOnlyForFoldersAndChangeNothing) {
    // The name holds all of '<', '>', '&' and '"', so a missing escape shows in the page.
    const std::string top = emu->add_folder("Top <b>&\"x\"</b>");
    const std::string file = emu->add_file("f.txt", "abc", top);
    const std::string trashed = emu->add_folder("Old", top, true);

    // No token is sent: the pages are meant to be opened in a browser.
    auto page = client->Get("/drive/folders/" + top);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_THAT(page->get_header_value("Content-Type"), HasSubstr("text/html"));
    // Nothing may be loaded that the policy does not explicitly allow, a second barrier should
    // markup from a name ever reach the page.
    EXPECT_THAT(page->get_header_value("Content-Security-Policy"), HasSubstr("default-src 'none'"));
    EXPECT_THAT(page->body, HasSubstr("<h1>Top &lt;b&gt;&amp;&quot;x&quot;&lt;/b&gt;</h1>"));
    EXPECT_THAT(page->body, Not(HasSubstr("<b>")));
    EXPECT_THAT(page->body, HasSubstr("f.txt"));
    EXPECT_THAT(page->body, Not(HasSubstr("Old")));  // trashed items are not listed
    EXPECT_THAT(page->body, HasSubstr(R"(<a href="/drive/folders/)" +
                                      std::string(GoogleEmulator::ROOT_ID) + R"(">My Drive</a>)"));

    // A trashed folder vanishes from its parent's list but can still be opened by its id, and the
    // page says where it is.
    auto in_trash = client->Get("/drive/folders/" + trashed);
    ASSERT_TRUE(in_trash);
    EXPECT_EQ(in_trash->status, 200);
    EXPECT_THAT(in_trash->body, HasSubstr("This folder is in the trash."));
    EXPECT_THAT(in_trash->body, HasSubstr("This folder is empty."));
    // The alias and the real id must lead to the same page.
    for (const std::string& root : {std::string("root"), std::string(GoogleEmulator::ROOT_ID)}) {
        auto my_drive = client->Get("/drive/folders/" + root);
        ASSERT_TRUE(my_drive);
        EXPECT_EQ(my_drive->status, 200);
        EXPECT_THAT(my_drive->body, HasSubstr("<h1>My Drive</h1>"));
        EXPECT_THAT(my_drive->body, HasSubstr("Top &lt;b&gt;"));
    }

    const json before = emu->dump_state()["items"];
    // In turn: the id of a file, an unknown id, no id, a further path segment, an encoded "..",
    // and markup. The last one also checks that the error page does not repeat the path unescaped.
    for (const std::string& path : std::vector<std::string>{
             "/drive/folders/" + file, "/drive/folders/1unknown", "/drive/folders/",
             "/drive/folders/" + top + "/x", "/drive/folders/%2E%2E", "/drive/folders/<x>"}) {
        auto res = client->Get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 404) << path;
        EXPECT_THAT(res->body, Not(HasSubstr("<x>"))) << path;
    }
    auto post = client->Post("/drive/folders/" + top, R"({"name":"changed"})", "application/json");
    auto put = client->Put("/drive/folders/" + top, R"({"name":"changed"})", "application/json");
    auto del = client->Delete("/drive/folders/" + top);
    // Pointers, because a list of results would have to copy them and they can only be moved.
    for (const auto* res : {&post, &put, &del}) {
        ASSERT_TRUE(*res);
        EXPECT_EQ((*res)->status, 404);
    }
    // Compared with the snapshot taken before the requests, so a change to any item would show,
    // not just a new name.
    EXPECT_EQ(emu->dump_state()["items"], before);
}

}  // namespace
}  // namespace corvane::emulator
