#pragma once

// Shared by the tests that talk to the in-process Google emulator: a private
// application data folder, the endpoint override pointing at the emulator,
// an OAuth client file, and the scripted browser of the test support.

#include <httplib.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/google/google_endpoints.h"
#include "core/google/google_sign_in.h"
#include "core/net/refusal_report.h"
#include "core/settings/config.h"
#include "google_emulator.h"
#include "platform/environment.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/scripted_browser.h"

namespace corvane::testing {

// Everything a test against the emulator needs, torn down in reverse order.
class GoogleTestEnvironment {
public:
    explicit GoogleTestEnvironment(emulator::GoogleEmulator::Options options = {})
        : emulator(options),
          app_data(),
          appdata_variable("APPDATA", (app_data.path() / "appdata").string()),
          keys_variable("XDG_DATA_HOME", (app_data.path() / "keys").string()),
          endpoint_variable(std::string(google::ENDPOINT_OVERRIDE_VARIABLE), std::nullopt) {
        emulator.start();
        platform::set_environment_variable(std::string(google::ENDPOINT_OVERRIDE_VARIABLE),
                                           emulator.base_url());
        config::reset_app_paths_for_tests();
        client_file = (app_data.path() / "google-oauth-client.json").string();
        write_file(client_file,
                   R"({"installed":{"client_id":")" + std::string(CLIENT_ID) +
                       R"(","client_secret":"test-secret","project_id":"corvane-test",)"
                       R"("auth_uri":"https://accounts.example.com/auth",)"
                       R"("token_uri":"https://accounts.example.com/token",)"
                       R"("redirect_uris":["http://localhost"]}})");
    }
    ~GoogleTestEnvironment() { config::reset_app_paths_for_tests(); }

    static constexpr const char* CLIENT_ID = "246813579-testclient.apps.googleusercontent.com";

    emulator::GoogleEmulator emulator;
    TemporaryFolder app_data;
    ScopedVariable appdata_variable;
    ScopedVariable keys_variable;
    ScopedVariable endpoint_variable;
    std::string client_file;
};

// Splits "http://host:port/path?query" for httplib.
struct SplitUrl {
    std::string host;
    int port = 80;
    std::string target;
};

inline SplitUrl split_url(const std::string& url) {
    auto origin = net::url_origin(url);
    if (!origin) throw std::runtime_error("not an address: " + url);
    auto rest = url.find('/', url.find("://") + 3);
    return {origin->host, origin->port, rest == std::string::npos ? "/" : url.substr(rest)};
}

// One GET without following redirects; -1 as status when nothing answered.
inline httplib::Result plain_get(const std::string& url) {
    auto parts = split_url(url);
    httplib::Client client(parts.host, parts.port);
    client.set_connection_timeout(5);
    client.set_read_timeout(10);
    return client.Get(parts.target.c_str());
}

// The headers every answer of the loopback servers (sign-in and picker)
// carries, with their values.
inline const std::vector<std::pair<std::string, std::string>> SAFE_ANSWER_HEADERS{
    {"Cache-Control", "no-store"},
    {"Referrer-Policy", "no-referrer"},
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Content-Security-Policy", "frame-ancestors 'none'"},
    {"Cross-Origin-Resource-Policy", "same-origin"},
    {"Connection", "close"},
};

// The refused-connection reports made while it lives, each use's first one
// as if the session had just begun.
class RecordedRefusals {
public:
    RecordedRefusals() {
        net::reset_refusal_reports_for_tests();
        net::set_refusal_reporter([this](const std::string& message) {
            std::lock_guard lock(mutex_);
            messages_.push_back(message);
        });
    }
    ~RecordedRefusals() {
        net::set_refusal_reporter({});
        net::reset_refusal_reports_for_tests();
    }
    std::vector<std::string> messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> messages_;
};

}  // namespace corvane::testing
