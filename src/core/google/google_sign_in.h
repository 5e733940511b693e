#pragma once

#include <chrono>
#include <functional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/google/token_store.h"
#include "core/net/http_client.h"

namespace corvane::google {

inline constexpr std::string_view DRIVE_FILE_SCOPE = "https://www.googleapis.com/auth/drive.file";

// The desktop-application OAuth client a sign-in uses.
struct OAuthClient {
    std::string client_id;
    std::string client_secret;
};

// Reads Google's installed-application client file ({"installed": {...}}).
// Addresses in the file are ignored: the sign-in's code goes to token_url().
OAuthClient read_oauth_client_file(const std::string& path);
OAuthClient parse_oauth_client(std::string_view json_text);

// PKCE: a fresh 64-character verifier, and its S256 challenge.
std::string make_code_verifier();
std::string code_challenge_s256(std::string_view verifier);
// Random URL-safe text for the state parameter.
std::string random_url_safe(std::size_t bytes);
// Whether two secrets are the same, in a time that does not depend on where they differ.
bool same_secret(std::string_view a, std::string_view b);

// Opens an address in a web browser; throws when it cannot. The sign-in
// calls it once, on its own thread, with a local single-use start address,
// and expects it to return once the browser has been asked to open it.
using BrowserOpener = std::function<void(const std::string& url)>;

// Google refused the saved sign-in itself: its refresh token (revoked or
// expired), its OAuth client (unknown, or its secret changed), or, without a
// refresh token to renew it, its access token. Only a new sign-in helps.
class RefreshRejectedError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The refusal with Google's own words (`detail`) and what the user can do.
RefreshRejectedError sign_in_refused(const std::string& detail);

// The installed-application flow: listens on 127.0.0.1 at a free port, opens
// the browser at the listener's single-use start address (which forwards to
// the consent page), waits for the redirect (checking `state`) and exchanges
// the code with its PKCE verifier. Fails when the user refuses, when the
// start address is opened twice, when `timeout` passes or when `stop` is
// requested; the listener is gone when this returns.
Credentials run_installed_app_flow(const OAuthClient& client,
                                   const std::vector<std::string>& scopes,
                                   const BrowserOpener& open_browser,
                                   std::chrono::milliseconds timeout, http::Client& http,
                                   UtcTime now, std::stop_token stop = {});

// New access token for the credentials' refresh token, asked of
// refresh_url(credentials.token_uri); the refresh token is
// kept when Google sends no new one. Throws RefreshRejectedError when Google
// refuses the refresh token or the client (invalid_grant, invalid_client,
// unauthorized_client), http::TransportError when Google cannot be reached and
// std::runtime_error for other failures. `now` dates the new token's expiry.
Credentials refresh_credentials(const Credentials& credentials, http::Client& http, UtcTime now,
                                std::stop_token stop = {});

}  // namespace corvane::google
