/*
 * Exercises the desktop Google sign-in against a local emulator, from building the consent URL to
 * renewing the tokens. A flow test creates the test environment first and then calls
 * run_installed_app_flow with an opener callback. The flow passes the consent URL to that opener,
 * waits for an answer on a loopback listener named in redirect_uri, and trades the code for
 * credentials at POST /token. The openers differ by test: a scripted browser, a forger, one that
 * does nothing, one that throws, and a real Chromium. Request counts on the emulator show which
 * steps were reached.
 */
#include "core/google_sign_in.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "core/google_endpoints.h"
#include "google_test_support.h"

namespace corvane::google {
namespace {

using namespace std::chrono_literals;
using corvane::testing::GoogleTestEnvironment;
using corvane::testing::ScriptedBrowser;

std::string query_value(const std::string& url, const std::string& name) {
    auto query = url.substr(url.find('?') + 1);
    for (std::size_t start = 0; start <= query.size();) {
        auto end = query.find('&', start);
        // The last pair has no '&' behind it, so it ends with the query; start then becomes size()
        // + 1 and the loop stops.
        if (end == std::string::npos) end = query.size();
        auto pair = query.substr(start, end - start);
        auto eq = pair.find('=');
        if (pair.substr(0, eq) == name) {
            // The true argument also turns '+' into a space, as form encoding requires.
            return httplib::detail::decode_url(pair.substr(eq + 1), true);
        }
        start = end + 1;
    }
    return {};
}

// Walks PATH from left to right and returns the first executable match, as a shell would, or an
// empty string when no folder has one.
std::string find_in_path(const std::string& program) {
    auto path = platform::get_environment_variable("PATH").value_or("");
    for (std::size_t start = 0; start <= path.size();) {
        auto end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string candidate = path.substr(start, end - start) + "/" + program;
        // An empty PATH entry, as in "/usr/bin::/bin", is skipped; it would otherwise give "/" +
        // program and look in the root folder.
        if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

OAuthClient test_client() {
    return {GoogleTestEnvironment::CLIENT_ID, "test-secret"};
}

// Kept as a vector because the flow takes a list and the returned credentials are compared with
// the same list.
const std::vector<std::string> scopes{std::string(DRIVE_FILE_SCOPE)};

// The fixed pair pins the exact transform: SHA-256 of the verifier in base64url without padding,
// where 32 bytes give 43 characters.
TEST(Pkce, MatchesTheRfcVectorAndMakesFreshVerifiers) {
    EXPECT_EQ(code_challenge_s256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    std::set<std::string> seen;
    // The set drops duplicates, so it reaches 20 entries only if no two verifiers were equal. PKCE
    // allows 43 to 128 characters from the unreserved set, which the checks in the loop enforce.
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

TEST(OAuthClientFile, ReadsInstalledClientsAndRefusesOthers) {
    auto client = parse_oauth_client(R"({"installed":{"client_id":"1-a","client_secret":"s"}})");
    EXPECT_EQ(client.client_id, "1-a");
    EXPECT_EQ(client.client_secret, "s");
    // The inputs cover a client of the wrong kind, a missing client_id, a section that is not an
    // object, text that is not JSON, and JSON whose top level is an array. They must all end in
    // std::runtime_error, so a caller needs one handler.
    for (const char* bad : {R"({"web":{"client_id":"1-a"}})", R"({"installed":{}})",
                            R"({"installed":"x"})", "not json", "[]"}) {
        EXPECT_THROW(parse_oauth_client(bad), std::runtime_error) << bad;
    }
    EXPECT_THROW(read_oauth_client_file("/nonexistent/client.json"), std::runtime_error);
}

TEST(InstalledAppFlow, SignsInThroughTheLoopbackListenerWithPkce) {
    GoogleTestEnvironment env;
    http::Client http;
    ScriptedBrowser browser;
    // The same instant is given to the flow as its current time, so the expiry check below can
    // count from it without depending on how long the sign-in takes.
    const UtcTime start = utc_now();
    Credentials credentials =
        run_installed_app_flow(test_client(), scopes, browser.opener(), 10s, http, start);

    EXPECT_EQ(browser.opened, 1);
    EXPECT_EQ(browser.last_listener_status, 200);
    const std::string& url = browser.last_consent_url;
    EXPECT_TRUE(url.starts_with(env.emulator.base_url() + "/o/oauth2/auth?")) << url;
    EXPECT_EQ(query_value(url, "response_type"), "code");
    EXPECT_EQ(query_value(url, "client_id"), GoogleTestEnvironment::CLIENT_ID);
    EXPECT_EQ(query_value(url, "scope"), DRIVE_FILE_SCOPE);
    EXPECT_EQ(query_value(url, "code_challenge_method"), "S256");
    // 43 characters is the length of an unpadded base64url SHA-256 hash, so this tells a hashed
    // challenge from an empty or padded one.
    EXPECT_EQ(query_value(url, "code_challenge").size(), 43u);
    EXPECT_EQ(query_value(url, "access_type"), "offline");
    EXPECT_GE(query_value(url, "state").size(), 16u);
    EXPECT_TRUE(query_value(url, "redirect_uri").starts_with("http://127.0.0.1:"));

    ASSERT_TRUE(credentials.token);
    ASSERT_TRUE(credentials.refresh_token);
    EXPECT_EQ(credentials.client_id, GoogleTestEnvironment::CLIENT_ID);
    EXPECT_EQ(credentials.client_secret, "test-secret");
    EXPECT_EQ(credentials.scopes, scopes);
    // An ASSERT rather than an EXPECT, since the next check dereferences the optional.
    ASSERT_TRUE(credentials.expiry);
    EXPECT_GT(*credentials.expiry, start + std::chrono::microseconds(3500s));
    EXPECT_TRUE(credentials.valid(utc_now()));
    // The client file named other token addresses; the exchange still went to the fixed one.
    EXPECT_EQ(env.emulator.request_count("POST /token"), 1);

    // The listener is gone once the flow returns.
    auto redirect = corvane::testing::split_url(query_value(url, "redirect_uri"));
    // The address comes from the consent URL, so this connects to the very port the flow had
    // listened on.
    httplib::Client late(redirect.host, redirect.port);
    late.set_connection_timeout(1);
    // A result is false only when no response arrived at all; even an error page from a listener
    // still running would fail this check.
    EXPECT_FALSE(late.Get("/?state=x&code=y"));
}

TEST(InstalledAppFlow, RefusalsAndMissingPermissionsFailTheSignIn) {
    struct Case {
        bool deny;
        std::string granted_scope;
        std::string message_start;
    };
    // The first case has the user decline. In the second the user consents, but the emulator
    // grants a scope other than the one requested, so the flow has to compare the granted scope
    // and not rely on receiving a token.
    const Case cases[] = {
        {true, "", "Google Drive access was not granted in the browser."},
        {false, "https://www.googleapis.com/auth/drive.readonly",
         "Google did not grant access to Google Drive."},
    };
    for (const auto& c : cases) {
        // A new environment for each case keeps the deny and scope settings of one from reaching
        // the next.
        GoogleTestEnvironment env;
        env.emulator.set_deny(c.deny);
        env.emulator.set_granted_scope(c.granted_scope);
        http::Client http;
        ScriptedBrowser browser;
        try {
            run_installed_app_flow(test_client(), scopes, browser.opener(), 10s, http, utc_now());
            ADD_FAILURE() << "sign-in succeeded";
        } catch (const std::runtime_error& error) {
            // Only the start is compared, which leaves the rest of the message free to change.
            EXPECT_TRUE(std::string(error.what()).starts_with(c.message_start)) << error.what();
        }
    }
}

TEST(InstalledAppFlow, IgnoresAnswersWithAForeignStateAndGivesUpAfterTheTimeOut) {
    GoogleTestEnvironment env;
    http::Client http;
    int forged_status = 0;
    // Plays a browser that answers the listener with a state the flow did not issue. It waits for
    // the reply inside the opener, so the flow has to serve its listener while the opener is still
    // running. A status of -1 means that no reply came.
    auto forger = [&](const std::string& url) {
        auto redirect = corvane::testing::split_url(query_value(url, "redirect_uri"));
        httplib::Client listener(redirect.host, redirect.port);
        auto answer = listener.Get("/?state=forged&code=stolen");
        forged_status = answer ? answer->status : -1;
    };
    auto started = std::chrono::steady_clock::now();
    try {
        // The time-out is short because this test has to wait it out: after the forged answer is
        // refused, no valid one follows.
        run_installed_app_flow(test_client(), scopes, forger, 300ms, http, utc_now());
        ADD_FAILURE() << "a forged answer was accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(
            error.what(),
            "The Google sign-in was not completed in time. Connect Google Drive again to retry.");
    }
    EXPECT_EQ(forged_status, 400);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // The forged code must be dropped before the exchange, so the token address sees no request.
    EXPECT_EQ(env.emulator.request_count("POST /token"), 0);
}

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
    // The inner catch checks the message and throws again, so that EXPECT_THROW still sees the
    // exception. The opener does nothing, so without the stop the flow would wait 60 seconds; the
    // limit of 5 seconds below shows that the stop ended it.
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

TEST(InstalledAppFlow, ABrowserThatCannotOpenFailsTheSignIn) {
    GoogleTestEnvironment env;
    http::Client http;
    // The text of the opener's exception must reappear at the end of the flow's own message, so
    // the user learns the cause.
    auto broken = [](const std::string&) { throw std::runtime_error("no display"); };
    try {
        run_installed_app_flow(test_client(), scopes, broken, 10s, http, utc_now());
        ADD_FAILURE();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(),
                     "The web browser could not be opened for the Google sign-in: no display");
    }
}

TEST(TokenRefresh, RenewsKeepsTheRefreshTokenAndTellsRejectionFromUnreachable) {
    GoogleTestEnvironment env;
    http::Client http;
    ScriptedBrowser browser;
    Credentials first =
        run_installed_app_flow(test_client(), scopes, browser.opener(), 10s, http, utc_now());

    // A renewal gives a new access token but must carry the old refresh token over; losing it
    // would force a new sign-in at the next expiry.
    Credentials renewed = refresh_credentials(first, http, utc_now());
    EXPECT_NE(renewed.token, first.token);
    EXPECT_EQ(renewed.refresh_token, first.refresh_token);
    EXPECT_TRUE(renewed.valid(utc_now()));

    // The same credentials are used again, so the revocation is the only thing that changed. A
    // refusal by the server has its own error type, distinct from the transport error expected
    // below.
    env.emulator.revoke(*first.refresh_token);
    EXPECT_THROW(refresh_credentials(first, http, utc_now()), RefreshRejectedError);

    // Sends later requests to a local port where no server is expected, which makes the connection
    // fail. It is set only now because the steps above need the emulator.
    corvane::testing::ScopedVariable unreachable(std::string(ENDPOINT_OVERRIDE_VARIABLE),
                                                 "http://127.0.0.1:1");
    try {
        refresh_credentials(first, http, utc_now());
        ADD_FAILURE();
    } catch (const http::TransportError& error) {
        EXPECT_EQ(error.kind(), http::FailureKind::Connection);
        EXPECT_TRUE(std::string(error.what()).starts_with("Google could not be reached"));
        // The message may reach a log or the screen, so it must not contain the refresh token.
        EXPECT_EQ(std::string(error.what()).find(*first.refresh_token), std::string::npos);
    }
}

// The whole interactive sign-in with a real browser as the opener.
TEST(InstalledAppFlow, WorksWithARealHeadlessBrowser) {
    const std::string chromium = find_in_path("chromium");
    if (chromium.empty()) GTEST_SKIP() << "chromium is not installed";
    GoogleTestEnvironment env;
    corvane::testing::TempFolder profile;
    http::Client http;
    pid_t browser_pid = -1;
    auto open_in_chromium = [&](const std::string& url) {
        std::vector<std::string> args = {chromium,
                                         "--headless",
                                         "--disable-gpu",
                                         "--no-first-run",
                                         "--disable-background-networking",
                                         "--disable-component-update",
                                         "--disable-sync",
                                         "--user-data-dir=" + profile.path().string()};
        // Chromium does not start as root while its sandbox is on.
        if (geteuid() == 0) args.push_back("--no-sandbox");
        args.push_back(url);
        // The pointers refer to the strings in args, so args must stay unchanged from here until
        // execv. The array is built before the fork, which leaves the child only simple system
        // calls to make.
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        browser_pid = fork();
        if (browser_pid == 0) {
            // Parent and child both set the group, so it exists whichever of them runs first. The
            // group lets the kill below reach the helper processes of the browser too.
            setpgid(0, 0);
            execv(chromium.c_str(), argv.data());
            // Reached only if execv fails; _exit leaves without running the exit handlers and
            // stream flushes inherited from the test process.
            _exit(127);
        }
        if (browser_pid < 0) throw std::runtime_error("fork failed");
        setpgid(browser_pid, browser_pid);
    };
    std::optional<Credentials> credentials;
    std::string failure;
    // The exception is held back as text so that the browser is stopped before any check can end
    // the test.
    try {
        credentials =
            run_installed_app_flow(test_client(), scopes, open_in_chromium, 60s, http, utc_now());
    } catch (const std::exception& error) {
        failure = error.what();
    }
    // The pid stays -1 if the opener never ran or the fork failed; kill(-browser_pid) would then
    // signal process 1.
    if (browser_pid > 0) {
        kill(-browser_pid, SIGTERM);
        // Polls for up to 50 × 100 ms, about 5 seconds, for the browser to end by itself.
        for (int i = 0; i < 50 && waitpid(browser_pid, nullptr, WNOHANG) == 0; ++i) {
            std::this_thread::sleep_for(100ms);
        }
        // If the loop already collected the child, waitpid returns -1 here and not 0, so SIGKILL
        // goes only to a browser that is still running.
        if (waitpid(browser_pid, nullptr, WNOHANG) == 0) {
            kill(-browser_pid, SIGKILL);
            waitpid(browser_pid, nullptr, 0);
        }
    }
    ASSERT_TRUE(credentials) << failure;
    EXPECT_TRUE(credentials->refresh_token);
    EXPECT_TRUE(credentials->valid(utc_now()));
    EXPECT_EQ(env.emulator.request_count("GET /o/oauth2/auth"), 1);
}

}  // namespace
}  // namespace corvane::google
