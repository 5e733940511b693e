#pragma once

#include <chrono>
#include <string>

#include "core/base/iso_time.h"
#include "core/google/google_endpoints.h"
#include "core/google/google_sign_in.h"
#include "core/google/token_store.h"
#include "core/net/http_client.h"
#include "support/environment.h"
#include "support/scripted_browser.h"

namespace corvane::testing {

// The OAuth client the end-to-end tests sign in with.
inline constexpr const char* E2E_CLIENT_ID = "246813579-e2e.apps.googleusercontent.com";
inline constexpr const char* E2E_CLIENT_SECRET = "e2e-secret";

// Signs in to the emulator at `base` through the program's own sign-in, the
// scripted browser playing the user's, and returns the credentials of the
// resulting token file.
inline Credentials emulator_sign_in(const std::string& base,
                                    const google::OAuthClient& client = {E2E_CLIENT_ID,
                                                                         E2E_CLIENT_SECRET}) {
    const ScopedVariable endpoint(std::string(google::ENDPOINT_OVERRIDE_VARIABLE), base);
    ScriptedBrowser browser;
    http::Client http;
    return google::run_installed_app_flow(client, {std::string(google::DRIVE_FILE_SCOPE)},
                                          browser.opener(), std::chrono::seconds(30), http,
                                          utc_now());
}

}  // namespace corvane::testing
