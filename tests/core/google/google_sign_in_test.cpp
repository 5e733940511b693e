/*
 * Runs the Google sign-in whole and in pieces: PKCE values, the client file, the loopback
 * listener, the code exchange and the token refresh. In a full run the flow hands its opener a
 * local start address, which forwards to the consent page, which redirects back to the listener
 * with a code and the state; the code is then exchanged at the token address. Tests vary that path
 * by passing an opener of their own that forges answers, races the browser or crowds the listener.
 * The emulator, where used, plays Google and counts requests, so a test can also prove that no
 * code was exchanged.
 */
#include "core/google/google_sign_in.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>

#include "core/google/google_endpoints.h"
#include "core/google/google_test_support.h"
#include "core/google/sign_in_listener.h"
#include "support/raw_connection.h"
#ifndef _WIN32
#include "support/headless_chromium.h"
#include "support/other_user.h"
#endif

namespace corvane::google {
namespace {

using namespace std::chrono_literals;
using corvane::testing::GoogleTestEnvironment;
using corvane::testing::RawConnection;
using corvane::testing::RecordedRefusals;
using corvane::testing::ScriptedBrowser;
#ifndef _WIN32
using corvane::testing::TemporaryUser;
#endif

// Gives the decoded value of the first parameter with this name, or an empty string if there is
// none. The pairs are split before decoding, so an encoded & or = inside a value, as in a redirect
// address, cannot cut it short.
std::string query_value(const std::string& url, const std::string& name) {
    auto query = url.substr(url.find('?') + 1);
    // The loop must admit start == size so that it ends by itself: for "a=1&b=2" (size 7) the
    // pairs start at 0 and 4, then start becomes 8 and the loop stops.
    for (std::size_t start = 0; start <= query.size();) {
        auto end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        auto pair = query.substr(start, end - start);
        auto eq = pair.find('=');
        if (pair.substr(0, eq) == name) {
            // The last argument makes "+" decode to a space, as form encoding has it.
            return httplib::detail::decode_url(pair.substr(eq + 1), true);
        }
        start = end + 1;
    }
    return {};
}

OAuthClient test_client() {
    return {GoogleTestEnvironment::CLIENT_ID, "test-secret"};
}

// The flow is asked for this one scope, and the credentials must come back with exactly this list.
const std::vector<std::string> scopes{std::string(DRIVE_FILE_SCOPE)};

// The fixed pair is the example from RFC 7636. The same standard limits a verifier to 43 to 128
// characters from the unreserved set, which the loop checks on fresh ones.
TEST(Pkce, MatchesTheRfcVectorAndMakesFreshVerifiers) {
    EXPECT_EQ(code_challenge_s256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    // A set drops repeats, so 20 entries at the end mean that no two verifiers were equal.
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        std::string verifier = make_code_verifier();
        EXPECT_GE(verifier.size(), 43u);
        EXPECT_LE(verifier.size(), 128u);
        EXPECT_EQ(verifier.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~"),
                  std::string::npos);
        seen.insert(verifier);
    }
    EXPECT_EQ(seen.size(), 20u);
}

// A client counts only as an object under "installed" that has a client_id. A web client, an empty
// or wrongly typed entry, broken JSON and a JSON array must all end in the same exception type, as
// must a file that cannot be read.
TEST(OAuthClientFile, ReadsInstalledClientsAndRefusesOthers) {
    auto client = parse_oauth_client(R"({"installed":{"client_id":"1-a","client_secret":"s"}})");
    EXPECT_EQ(client.client_id, "1-a");
    EXPECT_EQ(client.client_secret, "s");
    for (const char* bad : {R"({"web":{"client_id":"1-a"}})", R"({"installed":{}})",
                            R"({"installed":"x"})", "not json", "[]"}) {
        EXPECT_THROW(parse_oauth_client(bad), std::runtime_error) << bad;
    }
    EXPECT_THROW(read_oauth_client_file("/nonexistent/client.json"), std::runtime_error);
}

// The plain successful path. It follows the browser's three visits in order, then checks the
// credentials, and last that the listener has closed.
TEST(InstalledAppFlow, SignsInThroughTheLoopbackListenerWithPkce) {
    GoogleTestEnvironment env;
    http::Client http;
    ScriptedBrowser browser;
    // The same instant is passed to the flow as the present time, so the expiry below can be
    // compared with it.
    const UtcTime start = utc_now();
    Credentials credentials =
        run_installed_app_flow(test_client(), scopes, browser.opener(), 10s, http, start);

    EXPECT_EQ(browser.opened(), 1);
    // Start address, consent page, listener: the browser got only the local
    // start address, never the state or challenge.
    ASSERT_EQ(browser.visits().size(), 3u);
    EXPECT_EQ(browser.visits().back().status, 200);
    const std::string& start_url = browser.visits()[0].url;
    EXPECT_TRUE(start_url.starts_with("http://127.0.0.1:")) << start_url;
    EXPECT_NE(start_url.find("/start/"), std::string::npos) << start_url;
    EXPECT_EQ(start_url.find('?'), std::string::npos) << start_url;
    // 7 is the length of "/start/", so this demands at least 32 characters after it. That part is
    // what keeps others from guessing the address.
    EXPECT_GE(start_url.size() - start_url.find("/start/") - 7, 32u);
    const std::string& url = browser.visits()[1].url;
    EXPECT_TRUE(url.starts_with(env.emulator.base_url() + "/o/oauth2/auth?")) << url;
    EXPECT_EQ(query_value(url, "response_type"), "code");
    EXPECT_EQ(query_value(url, "client_id"), GoogleTestEnvironment::CLIENT_ID);
    EXPECT_EQ(query_value(url, "scope"), DRIVE_FILE_SCOPE);
    EXPECT_EQ(query_value(url, "code_challenge_method"), "S256");
    // A SHA-256 digest has 32 bytes, which make 43 characters of base64url without padding.
    EXPECT_EQ(query_value(url, "code_challenge").size(), 43u);
    // Google issues a refresh token for offline access, and the check on refresh_token below
    // depends on one.
    EXPECT_EQ(query_value(url, "access_type"), "offline");
    EXPECT_GE(query_value(url, "state").size(), 16u);
    EXPECT_TRUE(query_value(url, "redirect_uri").starts_with("http://127.0.0.1:"));

    ASSERT_TRUE(credentials.token);
    ASSERT_TRUE(credentials.refresh_token);
    EXPECT_EQ(credentials.client_id, GoogleTestEnvironment::CLIENT_ID);
    EXPECT_EQ(credentials.client_secret, "test-secret");
    EXPECT_EQ(credentials.scopes, scopes);
    ASSERT_TRUE(credentials.expiry);
    EXPECT_GT(*credentials.expiry, start + std::chrono::microseconds(3500s));
    EXPECT_TRUE(credentials.valid(utc_now()));
    // The client file named other token addresses; the exchange still went to the fixed one.
    EXPECT_EQ(env.emulator.request_count("POST /token"), 1);

    // The listener is gone once the flow returns.
    auto redirect = corvane::testing::split_url(query_value(url, "redirect_uri"));
    // The port comes from the redirect address the consent page was given, so this asks the very
    // listener that took the code. A result without a response converts to false.
    httplib::Client late(redirect.host, redirect.port);
    late.set_connection_timeout(1);
    EXPECT_FALSE(late.Get("/?state=x&code=y"));
}

// Two ways to come back without access: the user declines, or consent succeeds but grants a
// different scope from the one asked for. The second must fail too, since the sign-in would be of
// no use for Drive.
TEST(InstalledAppFlow, RefusalsAndMissingPermissionsFailTheSignIn) {
    struct Case {
        bool deny;
        std::string granted_scope;
        std::string message_start;
    };
    const Case cases[] = {
        {true, "", "Google Drive access was not granted in the browser."},
        {false, "https://www.googleapis.com/auth/drive.readonly",
         "Google did not grant access to Google Drive."},
    };
    // Each case gets an environment of its own, so a denial set for one does not reach the next.
    for (const auto& c : cases) {
        GoogleTestEnvironment env;
        env.emulator.set_deny(c.deny);
        env.emulator.set_granted_scope(c.granted_scope);
        http::Client http;
        ScriptedBrowser browser;
        try {
            run_installed_app_flow(test_client(), scopes, browser.opener(), 10s, http, utc_now());
            // ADD_FAILURE records the failure without throwing, so the handler below does not
            // mistake it for the expected error.
            ADD_FAILURE() << "sign-in succeeded";
        } catch (const std::runtime_error& error) {
            EXPECT_TRUE(std::string(error.what()).starts_with(c.message_start)) << error.what();
        }
    }
}

// A wrong state must neither complete the sign-in nor end it. The forged request gets a 400, and
// the flow goes on waiting until its own 300 ms are over.
TEST(InstalledAppFlow, IgnoresAnswersWithAForeignStateAndGivesUpAfterTheTimeOut) {
    GoogleTestEnvironment env;
    http::Client http;
    int forged_status = 0;
    // Takes just the host and port from the start address and never opens the start page itself.
    auto forger = [&](const std::string& url) {
        auto start = corvane::testing::split_url(url);
        httplib::Client listener(start.host, start.port);
        auto answer = listener.Get("/?state=forged&code=stolen");
        // -1 stands for no answer at all, which the check for 400 then tells apart from a refusal.
        forged_status = answer ? answer->status : -1;
    };
    auto started = std::chrono::steady_clock::now();
    try {
        run_installed_app_flow(test_client(), scopes, forger, 300ms, http, utc_now());
        ADD_FAILURE() << "a forged answer was accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(
            error.what(),
            "The Google sign-in was not completed in time. Connect Google Drive again to retry.");
    }
    EXPECT_EQ(forged_status, 400);
    // A generous bound for slow machines that still shows that the short time-out was used.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(env.emulator.request_count("POST /token"), 0);
}

// The opener does nothing, so no answer can arrive, and the 60 s limit is far off. Only the stop
// request can end the wait this early.
TEST(InstalledAppFlow, StopTokenCancelsAWaitingSignIn) {
    GoogleTestEnvironment env;
    http::Client http;
    std::stop_source stop;
    // Declared after the stop source, so it is destroyed and joined first and never uses a source
    // that is gone.
    std::jthread canceller([&] {
        std::this_thread::sleep_for(100ms);
        stop.request_stop();
    });
    auto started = std::chrono::steady_clock::now();
    // The inner handler checks the text and throws the exception on, since EXPECT_THROW itself
    // sees just the type.
    EXPECT_THROW(
        {
            try {
                run_installed_app_flow(
                    test_client(), scopes, [](const std::string&) {}, 60s, http, utc_now(),
                    stop.get_token());
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "The Google sign-in was cancelled.");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// An exception from the opener must end the flow at once instead of leaving it to wait for a
// browser that never came. Its text is added to the message.
TEST(InstalledAppFlow, ABrowserThatCannotOpenFailsTheSignIn) {
    GoogleTestEnvironment env;
    http::Client http;
    auto broken = [](const std::string&) { throw std::runtime_error("no display"); };
    try {
        run_installed_app_flow(test_client(), scopes, broken, 10s, http, utc_now());
        ADD_FAILURE();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(),
                     "The web browser could not be opened for the Google sign-in: no display");
    }
}

// Whether Google refuses the refresh token or the client, the saved sign-in
// can never work again: the message says so and what to do.
TEST(TokenRefresh, EveryRefusalOfTheSignInOrItsClientAsksForANewSignIn) {
    GoogleTestEnvironment env;
    // Two clients are registered so that the cases can tell a wrong secret for a known client from
    // a known client using a refresh token issued to another.
    env.emulator.register_client(test_client().client_id, test_client().client_secret);
    env.emulator.register_client("13579-other.apps.googleusercontent.com", "other-secret");
    http::Client http;
    ScriptedBrowser browser;
    const Credentials first =
        run_installed_app_flow(test_client(), scopes, browser.opener(), 10s, http, utc_now());
    struct Case {
        const char* what;
        std::function<void(Credentials&)> change;
        std::string code;
    };
    // The first two cases alter the copy of the credentials they are given, but "revoked" changes
    // the emulator. It has to stay last, or the cases after it would run with a revoked token.
    const Case cases[] = {
        {"the client secret changed", [](Credentials& c) { c.client_secret = "old-secret"; },
         "invalid_client"},
        {"another client",
         [](Credentials& c) {
             c.client_id = "13579-other.apps.googleusercontent.com";
             c.client_secret = "other-secret";
         },
         "unauthorized_client"},
        {"revoked", [&](Credentials&) { env.emulator.revoke(); }, "invalid_grant"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case, so that a changed client id or secret does not carry over.
        Credentials stored = first;
        c.change(stored);
        try {
            refresh_credentials(stored, http, utc_now());
            ADD_FAILURE();
        } catch (const RefreshRejectedError& error) {
            const std::string text = error.what();
            // The code follows the opening bracket directly, so a refusal for some other reason
            // would fail here even though the exception type is the same.
            EXPECT_TRUE(text.starts_with("Google no longer accepts the saved sign-in (" + c.code))
                << text;
            EXPECT_TRUE(text.ends_with("). Use Reconnect selected to sign in again.")) << text;
        }
    }
}

// Goes through the three outcomes of a refresh in turn: a new access token, a rejection that needs
// a new sign-in, and a server that cannot be reached. The last two have different exception types,
// so a caller need not drop a good sign-in over a network fault.
TEST(TokenRefresh, RenewsKeepsTheRefreshTokenAndTellsRejectionFromUnreachable) {
    GoogleTestEnvironment env;
    http::Client http;
    ScriptedBrowser browser;
    Credentials first =
        run_installed_app_flow(test_client(), scopes, browser.opener(), 10s, http, utc_now());

    Credentials renewed = refresh_credentials(first, http, utc_now());
    EXPECT_NE(renewed.token, first.token);
    // The renewed credentials must still hold the refresh token, or the next refresh would have
    // nothing to send.
    EXPECT_EQ(renewed.refresh_token, first.refresh_token);
    EXPECT_TRUE(renewed.valid(utc_now()));

    env.emulator.revoke(*first.refresh_token);
    EXPECT_THROW(refresh_credentials(first, http, utc_now()), RefreshRejectedError);

    // Takes the place of the emulator's address until the test ends. With nothing listening on
    // port 1 the connection itself fails, and no server gets to answer.
    corvane::testing::ScopedVariable unreachable(std::string(ENDPOINT_OVERRIDE_VARIABLE),
                                                 "http://127.0.0.1:1");
    try {
        refresh_credentials(first, http, utc_now());
        ADD_FAILURE();
    } catch (const http::TransportError& error) {
        EXPECT_EQ(error.kind(), http::FailureKind::Connection);
        EXPECT_TRUE(std::string(error.what()).starts_with("Google could not be reached"));
        // The error text must not carry the refresh token that the failed request was about to
        // send.
        EXPECT_EQ(std::string(error.what()).find(*first.refresh_token), std::string::npos);
    }
}

// The consent address that the start address forwards to.
std::string open_start(const std::string& start_url) {
    // The 302 itself is wanted, not the page behind it: its Location is the consent address with
    // the state and redirect address that the tests pick out.
    auto start = corvane::testing::plain_get(start_url);
    if (!start || start->status != 302)
        throw std::runtime_error("the start address did not forward");
    return start->get_header_value("Location");
}

// Turns a missing answer into -1, so a comparison fails with a readable number and no empty result
// is dereferenced.
int status_of(const httplib::Result& result) {
    return result ? result->status : -1;
}

// The first opening forwards as usual, the second gets a 409 and ends the sign-in. The consent
// finished after that still brings the right state and a real code, but the listener answers 410
// and the code is never exchanged.
TEST(InstalledAppFlow, ASecondOpeningOfTheStartAddressEndsTheSignIn) {
    GoogleTestEnvironment env;
    http::Client http;
    int second_status = 0;
    int redirect_status = 0;
    auto opener = [&](const std::string& url) {
        // Someone who read the address races the browser to it; the consent
        // they finish must not be taken.
        const std::string consent = open_start(url);
        second_status = status_of(corvane::testing::plain_get(url));
        auto google = corvane::testing::plain_get(consent);
        if (!google || google->status != 302) throw std::runtime_error("no consent redirect");
        redirect_status =
            status_of(corvane::testing::plain_get(google->get_header_value("Location")));
    };
    // The flow has to throw the specific message. Waiting for the 10 s limit would give the
    // time-out text instead.
    try {
        run_installed_app_flow(test_client(), scopes, opener, 10s, http, utc_now());
        ADD_FAILURE() << "the sign-in went on after its start address was opened twice";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(),
                     "The Google sign-in was stopped because its start page was opened twice. "
                     "Connect Google Drive again to retry.");
    }
    EXPECT_EQ(second_status, 409);
    EXPECT_EQ(redirect_status, 410);
    EXPECT_EQ(env.emulator.request_count("POST /token"), 0);
}

// One GET's answer, checked for the headers every answer carries.
httplib::Result safe_get(const std::string& url) {
    auto result = corvane::testing::plain_get(url);
    // A missing answer is passed on unchecked. The callers notice it by its status of -1 or by
    // their own assertion.
    if (result) {
        for (const auto& [name, value] : corvane::testing::SAFE_ANSWER_HEADERS) {
            EXPECT_EQ(result->get_header_value(name), value) << name << " answering " << url;
        }
    }
    return result;
}

// Drives the listener without the flow, in the order that matters: wrong answers first, then the
// start page, then the real redirect, then a late one.
TEST(SignInListener, TakesTheRedirectOnlyAfterOneStartAndWithItsOwnState) {
    const std::string state = "the-state-of-this-sign-in";
    SignInListener listener(state);
    // Nothing needs to listen at this address, because the test reads the forwarding answer and
    // does not follow it.
    listener.start("http://127.0.0.1:9/consent?x=1");
    // The redirect address ends in a slash, so both a query and a path can be appended to it
    // directly.
    const std::string base = listener.redirect_uri();
    // Refused without effect: not our state, in any disguise.
    for (const std::string& query : std::vector<std::string>{
             "state=other&code=c", "code=c", "state=" + state + "x&code=c",
             "state=" + state.substr(1) + "&code=c", "state=other&state=" + state + "&code=c",
             "state=" + state + "&state=" + state + "&code=c"}) {
        // The cases cover a state that is foreign, missing, one character too long, one too short,
        // and given twice. A repeated state is refused even when both values are right, so it
        // never matters which of the two would be read.
        EXPECT_EQ(status_of(safe_get(base + "?" + query)), 400) << query;
    }
    EXPECT_EQ(status_of(safe_get(base + "start/guess")), 404);
    // With a zero limit this just looks: the refused requests must have left no result behind.
    EXPECT_FALSE(listener.wait(0ms, {}));

    auto start = safe_get(listener.start_url());
    ASSERT_TRUE(start);
    EXPECT_EQ(start->status, 302);
    EXPECT_EQ(start->get_header_value("Location"), "http://127.0.0.1:9/consent?x=1");
    // The code is sent as a%2Fb and must come out as "a/b", decoded once before it is exchanged.
    EXPECT_EQ(status_of(safe_get(base + "?state=" + state + "&code=a%2Fb")), 200);
    auto answer = listener.wait(5s, {});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->code, "a/b");
    // Once an answer is taken, a further redirect is told that the sign-in is over and cannot
    // replace the code.
    EXPECT_EQ(status_of(safe_get(base + "?state=" + state + "&code=later")), 410);
}

// Unlike a wrong state, which is ignored, the right state before the start page was opened settles
// the sign-in as failed. Nobody should know the state by then, so the answer cannot come from this
// sign-in's own browser.
TEST(SignInListener, ARedirectWithTheRightStateButNoStartEndsTheSignIn) {
    const std::string state = "the-state-of-this-sign-in";
    SignInListener listener(state);
    listener.start("http://127.0.0.1:9/consent");
    EXPECT_EQ(status_of(corvane::testing::plain_get(listener.redirect_uri() + "?state=" + state +
                                                    "&code=stolen")),
              400);
    auto answer = listener.wait(5s, {});
    ASSERT_TRUE(answer);
    // There is a result, but it holds a failure text in place of a code, so a waiting flow stops
    // at once and does not run into its time-out.
    EXPECT_FALSE(answer->code);
    EXPECT_EQ(answer->failure,
              "The Google sign-in was stopped because Google's answer arrived before its start "
              "page was opened. Connect Google Drive again to retry.");
    // Nothing later revives it.
    EXPECT_EQ(status_of(corvane::testing::plain_get(listener.start_url())), 410);
}

// The second user and the real browser come from test helpers that are POSIX
// only (useradd, a Linux Chromium).
#ifndef _WIN32
// "GET {target} HTTP/1.1" to the listener at `port`, as a browser sends it.
std::string raw_get(int port, const std::string& target) {
    // The blank line completes the request, so a listener that read it would have all it needs to
    // answer.
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

// Both requests would succeed or change the sign-in if they were read, since they carry the real
// start path and the real state. The listener must judge the connection by the user who owns it,
// before any of its content.
TEST(SignInListener, ClosesAnotherUsersConnectionsUnreadAndReportsThemOnce) {
    TemporaryUser other;
    // The second account cannot be made everywhere, and without it there is nothing to test.
    if (!other.unavailable().empty()) GTEST_SKIP() << other.unavailable();
    RecordedRefusals refusals;
    const std::string state = "the-state-of-this-sign-in";
    SignInListener listener(state);
    listener.start("http://127.0.0.1:9/consent");
    const int port = listener.port();
    const std::string start_path = corvane::testing::split_url(listener.start_url()).target;
    // The start address as another user reads it from the browser's command
    // line, and a redirect with the right state (had it leaked some other way).
    const std::string attack = corvane::testing::run_as(other, [&] {
        return corvane::testing::exchange(port, raw_get(port, start_path)) +
               corvane::testing::exchange(port, raw_get(port, "/?state=" + state + "&code=c"));
    });
    // Not even an error status comes back, so the other user learns nothing from the answer.
    EXPECT_EQ(attack, "");
    EXPECT_FALSE(listener.wait(0ms, {}));
    // The user's own browser still starts the sign-in; its connection came
    // after the refused ones, so their reports are made by now.
    EXPECT_EQ(status_of(corvane::testing::plain_get(listener.start_url())), 302);
    // Two connections were refused but one message is expected: repeats must not fill the log.
    EXPECT_EQ(refusals.messages(),
              std::vector<std::string>{
                  "Refused a connection from another user to the Google sign-in page"});
}

#endif

// The error value comes from the browser's address and could be written by anyone, so its text
// must never reach the user. Known codes are matched whole and turned into fixed sentences:
// "access_denied" followed by a line break and more text counts as unknown, and so does an empty
// value.
TEST(InstalledAppFlow, ErrorValuesOfTheRedirectBecomeFixedMessages) {
    const std::string unknown =
        "The Google sign-in failed: Google reported an error that Corvane does not know.";
    const std::pair<std::string, std::string> cases[] = {
        {"access_denied", "Google Drive access was not granted in the browser."},
        {"temporarily_unavailable",
         "Google could not complete the sign-in just now. Try again in a few minutes."},
        {"Your account is locked. Call 555 0100 now", unknown},
        {"access_denied\nCall 555 0100 now", unknown},
        {"", unknown},
    };
    for (const auto& [error_value, expected] : cases) {
        GoogleTestEnvironment env;
        http::Client http;
        // Plays the browser by hand: it opens the start page, reads the state and redirect address
        // from the consent address, and returns an error without visiting the consent page.
        auto opener = [&](const std::string& url) {
            const std::string consent = open_start(url);
            const std::string redirect = query_value(consent, "redirect_uri");
            // The form encoding carries the spaces and the line break of the odd values through to
            // the listener intact.
            corvane::testing::plain_get(redirect + "?" +
                                        http::form_encode({{"state", query_value(consent, "state")},
                                                           {"error", error_value}}));
        };
        try {
            run_installed_app_flow(test_client(), scopes, opener, 10s, http, utc_now());
            ADD_FAILURE() << error_value;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), expected) << error_value;
        }
    }
}

// A connection to the listener that sends one byte and then nothing.
std::unique_ptr<RawConnection> open_slow_connection(int port) {
    // The connection stays open for as long as the caller keeps the pointer. Its request line
    // never ends, so the listener has to wait for the rest or give up at a deadline.
    auto connection = std::make_unique<RawConnection>(port);
    if (!connection->send("G")) throw std::runtime_error("could not open a slow connection");
    return connection;
}

// A listener that served one connection at a time would be stuck on the first slow one. The
// redirect has to get through while all eight are still pending.
TEST(InstalledAppFlow, SlowClientsDoNotHoldUpGooglesRedirect) {
    GoogleTestEnvironment env;
    http::Client http;
    ScriptedBrowser browser;
    std::vector<std::unique_ptr<RawConnection>> slow;
    int held_open_during_redirect = 0;
    auto opener = [&](const std::string& url) {
        const int port = corvane::testing::split_url(url).port;
        for (int i = 0; i < 8; ++i) slow.push_back(open_slow_connection(port));
        // Runs after the slow connections are open, so each of the browser's requests arrives
        // behind them.
        browser.opener()(url);
        // Had the redirect waited for them, the listener would have dropped
        // them at their deadline first.
        for (auto& connection : slow) {
            held_open_during_redirect += connection->open_and_unanswered() ? 1 : 0;
        }
    };
    std::optional<Credentials> credentials;
    // Catching here lets the slow connections be closed before the fatal assertion leaves the
    // test.
    try {
        credentials = run_installed_app_flow(test_client(), scopes, opener, 10s, http, utc_now());
    } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
    }
    slow.clear();
    ASSERT_TRUE(credentials);
    EXPECT_EQ(browser.visits().back().status, 200);
    // Eight connections still open and unanswered show that the browser was served beside them and
    // not after they were dropped.
    EXPECT_EQ(held_open_during_redirect, 8);
}

// Where the test above uses a few slow clients, this one uses more connections than the listener
// will hold. Making room for new ones must not cost the browser its own.
TEST(InstalledAppFlow, AFloodOfIdleConnectionsDoesNotPushOutTheBrowser) {
    GoogleTestEnvironment env;
    http::Client http;
    ScriptedBrowser browser;
    // Shared by two threads, hence atomic. The flood vector needs no lock, because only the
    // flooding thread touches it until it has been joined.
    std::atomic<bool> browsing_done{false};
    std::vector<std::unique_ptr<RawConnection>> flood;
    std::thread flooder;
    auto opener = [&](const std::string& url) {
        const int port = corvane::testing::split_url(url).port;
        // Far more connections than the listener keeps, arriving before,
        // during and after each of the browser's.
        flooder = std::thread([&, port] {
            // Adds roughly one connection per millisecond and stops at 400, so the flood stays
            // bounded even if the browser never finishes.
            while (!browsing_done && flood.size() < 400) {
                flood.push_back(std::make_unique<RawConnection>(port));
                std::this_thread::sleep_for(1ms);
            }
        });
        // A head start, so that idle connections are already waiting when the browser's first
        // request comes.
        std::this_thread::sleep_for(50ms);
        browser.opener()(url);
        browsing_done = true;
    };
    std::optional<Credentials> credentials;
    try {
        credentials = run_installed_app_flow(test_client(), scopes, opener, 10s, http, utc_now());
    } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
    }
    // Set again because the opener may have thrown before reaching its own assignment. The
    // flooding thread would then go on to its limit.
    browsing_done = true;
    // Must come before the vector is cleared, which the thread may still be filling, and before
    // the thread object is destroyed, since destroying a joinable thread ends the program.
    if (flooder.joinable()) flooder.join();
    flood.clear();
    ASSERT_TRUE(credentials);
    EXPECT_EQ(browser.visits().back().status, 200);
}

// A stand-in token endpoint that refuses every request and repeats the
// secrets it was sent in its error text, as a careless server might.
class EchoingTokenEndpoint {
public:
    // The routes are set before the server listens, and the constructor returns once it is
    // running, so base_url() can be used at once.
    explicit EchoingTokenEndpoint(std::string error) : error_(std::move(error)) {
        // Plays a consent page that agrees immediately: it sends a fixed code back with the state
        // it was given, so the flow gets as far as the token request.
        server_.Get(
            "/o/oauth2/auth", [](const httplib::Request& request, httplib::Response& response) {
                response.set_redirect(
                    request.get_param_value("redirect_uri") +
                    "?code=the-authorisation-code&state=" + request.get_param_value("state"));
            });
        server_.Post("/token", [this](const httplib::Request& request,
                                      httplib::Response& response) {
            // Repeats each field as " name=value". A field that was not sent appears with an empty
            // value, so one handler serves both the code exchange and the refresh.
            std::string echoed;
            for (const char* field : {"code", "code_verifier", "refresh_token", "client_secret"}) {
                echoed += std::string(" ") + field + "=" + request.get_param_value(field);
            }
            response.status = 400;
            response.set_content(
                nlohmann::json{{"error", error_}, {"error_description", "Refused" + echoed}}.dump(),
                "application/json");
        });
        // Binding happens here and not in the thread, so the port is known before anybody can ask
        // for it.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    }
    ~EchoingTokenEndpoint() {
        // The stop makes listen_after_bind() return. Without it the join would wait for ever.
        server_.stop();
        thread_.join();
    }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    std::string error_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

// Collects the error text of a failed exchange and of a failed refresh. Both must keep the error
// code, which helps the user, and lose the secrets that the server repeated in its description.
TEST(TokenEndpoint, RefusalTextsNeverShowTheSecretsTheyEcho) {
    EchoingTokenEndpoint google("invalid_client");
    corvane::testing::ScopedVariable endpoint(std::string(ENDPOINT_OVERRIDE_VARIABLE),
                                              google.base_url());
    http::Client http;
    const OAuthClient client{"1234-client", "the-client-secret"};
    std::vector<std::string> messages;
    ScriptedBrowser browser;
    try {
        run_installed_app_flow(client, scopes, browser.opener(), 10s, http, utc_now());
        ADD_FAILURE();
    } catch (const std::runtime_error& error) {
        messages.push_back(error.what());
    }
    // Filled in by hand, because the sign-in above failed and left no credentials to refresh.
    Credentials stored;
    stored.client_id = client.client_id;
    stored.client_secret = client.client_secret;
    stored.refresh_token = "the-refresh-token";
    stored.token = "the-old-access-token";
    try {
        refresh_credentials(stored, http, utc_now());
        ADD_FAILURE();
    } catch (const std::runtime_error& error) {
        messages.push_back(error.what());
    }
    // Fatal, because the checks below index both messages.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_TRUE(messages[0].starts_with("Google refused to complete the sign-in")) << messages[0];
    // A refused client can never renew the saved sign-in.
    EXPECT_TRUE(messages[1].starts_with("Google no longer accepts the saved sign-in"))
        << messages[1];
    for (const auto& message : messages) {
        // Hiding must not go too far: the error code has to survive it.
        EXPECT_NE(message.find("invalid_client"), std::string::npos) << message;
        for (const char* secret : {"the-authorisation-code", "the-client-secret",
                                   "the-refresh-token", "the-old-access-token"}) {
            EXPECT_EQ(message.find(secret), std::string::npos) << message;
        }
    }
    // The exchange's own secrets, the code and the PKCE verifier, are hidden
    // there; the refresh hides its refresh token.
    EXPECT_NE(messages[0].find("code=[hidden] code_verifier=[hidden]"), std::string::npos)
        << messages[0];
    EXPECT_NE(messages[1].find("refresh_token=[hidden]"), std::string::npos) << messages[1];
}

// The cases in a real browser (POSIX only, as above).
#ifndef _WIN32
std::string find_in_path(const std::string& program) {
    // A missing PATH is treated like an empty one and finds nothing.
    auto path = platform::get_environment_variable("PATH").value_or("");
    for (std::size_t start = 0; start <= path.size();) {
        auto end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string candidate = path.substr(start, end - start) + "/" + program;
        // The first executable match wins, as in a shell. Empty entries, as between two colons,
        // are skipped, since they would otherwise turn into "/chromium" in the root directory.
        if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

// The whole interactive sign-in with a real browser as the opener.
TEST(InstalledAppFlow, WorksWithARealHeadlessBrowser) {
    const std::string chromium = find_in_path("chromium");
    if (chromium.empty()) GTEST_SKIP() << "chromium is not installed";
    GoogleTestEnvironment env;
    corvane::testing::TemporaryFolder profile;
    http::Client http;
    // Stays -1 if the opener never ran, which the clean-up below tests before it signals anything.
    pid_t browser_pid = -1;
    auto open_in_chromium = [&](const std::string& url) {
        std::vector<std::string> args = {chromium,
                                         "--headless",
                                         "--disable-gpu",
                                         "--disable-quic",
                                         "--no-first-run",
                                         "--disable-background-networking",
                                         "--disable-component-update",
                                         "--disable-sync",
                                         "--user-data-dir=" + profile.path().string()};
        // Chromium does not start as root with its sandbox on.
        if (geteuid() == 0) args.push_back("--no-sandbox");
        args.push_back(url);
        // execv wants a null-terminated array of pointers into strings that stay alive. It is
        // built before the fork because, in a process with several threads, the child may make
        // only a few kinds of call before it executes the new program.
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        browser_pid = fork();
        if (browser_pid == 0) {
            // Child and parent both set the group, so it exists whichever of them runs first. The
            // group lets the clean-up reach the processes that Chromium starts itself.
            setpgid(0, 0);
            execv(chromium.c_str(), argv.data());
            // Reached only if execv failed. _exit skips the exit handlers and buffered output that
            // the child inherited from the test.
            _exit(127);
        }
        if (browser_pid < 0) throw std::runtime_error("fork failed");
        setpgid(browser_pid, browser_pid);
    };
    std::optional<Credentials> credentials;
    std::string failure;
    try {
        credentials =
            run_installed_app_flow(test_client(), scopes, open_in_chromium, 60s, http, utc_now());
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (browser_pid > 0) {
        // A negative id signals the whole process group.
        kill(-browser_pid, SIGTERM);
        // waitpid returns 0 while the browser is still running, so this allows it up to 50 times
        // 100 ms, or 5 s, to end.
        for (int i = 0; i < 50 && waitpid(browser_pid, nullptr, WNOHANG) == 0; ++i) {
            std::this_thread::sleep_for(100ms);
        }
        // If the loop has already collected the process, this call returns -1 and not 0, and the
        // forced kill is skipped.
        if (waitpid(browser_pid, nullptr, WNOHANG) == 0) {
            kill(-browser_pid, SIGKILL);
            waitpid(browser_pid, nullptr, 0);
        }
    }
    // Comes after the clean-up, because a fatal assertion placed earlier would leave the browser
    // running.
    ASSERT_TRUE(credentials) << failure;
    EXPECT_TRUE(credentials->refresh_token);
    EXPECT_TRUE(credentials->valid(utc_now()));
    EXPECT_EQ(env.emulator.request_count("GET /o/oauth2/auth"), 1);
}

// Another user who reads the start address off the browser's command line
// the moment the browser starts, and races it there and to the redirect,
// gets nothing; the user's own browser signs in.
TEST(InstalledAppFlow, AnotherUserRacingARealBrowserGetsNothing) {
    const std::string chromium = corvane::testing::find_chromium();
    if (chromium.empty()) GTEST_SKIP() << "chromium is not installed";
    TemporaryUser other;
    if (!other.unavailable().empty()) GTEST_SKIP() << other.unavailable();
    RecordedRefusals refusals;
    GoogleTestEnvironment env;
    corvane::testing::TemporaryFolder scratch;
    corvane::testing::HeadlessChromium browser(chromium, scratch.path() / "profile",
                                               scratch.path() / "dom.html");
    http::Client http;
    // Starts as a text the check below rejects, so the test cannot pass if the other user's thread
    // never ran.
    std::string attacker_saw = "(no attack)";
    std::thread attacker;
    auto opener = [&](const std::string& url) {
        const auto start = corvane::testing::split_url(url);
        // The start address is copied, since the thread goes on after the opener has returned. The
        // captured references belong to the test, which joins the thread before it ends.
        attacker = std::thread([&, start] {
            attacker_saw = corvane::testing::run_as(other, [&] {
                // Repeats both requests to cover the time before, during and after the browser's
                // own visits.
                return corvane::testing::keep_trying(
                    start.port,
                    {raw_get(start.port, start.target), raw_get(start.port, "/?state=s&code=c")},
                    30s);
            });
        });
        browser.open(url);
    };
    std::optional<Credentials> credentials;
    std::string failure;
    try {
        credentials = run_installed_app_flow(test_client(), scopes, opener, 60s, http, utc_now());
    } catch (const std::exception& error) {
        failure = error.what();
    }
    // The text the thread writes may be read only after this join.
    if (attacker.joinable()) attacker.join();
    ASSERT_TRUE(credentials) << failure;
    EXPECT_TRUE(credentials->valid(utc_now()));
    EXPECT_EQ(attacker_saw, "");
    EXPECT_EQ(env.emulator.request_count("GET /o/oauth2/auth"), 1);
    // However many attempts were refused, a single report is expected.
    EXPECT_EQ(refusals.messages(),
              std::vector<std::string>{
                  "Refused a connection from another user to the Google sign-in page"});
}

#endif

}  // namespace
}  // namespace corvane::google
