/*
 * Signs a user in to Google through the browser and later renews the access token.
 * run_installed_app_flow makes the state and the PKCE verifier, lets a local listener collect the
 * code from the browser's redirect, and exchanges that code for tokens; refresh_credentials does
 * the same last step with a saved refresh token. Both go through post_token_request, which turns
 * failures into readable errors, and then apply_token_answer, which writes the answer into a
 * Credentials value. Nothing is kept between calls: credentials are returned to the caller and not
 * stored here. Failures are reported as exceptions.
 */
#include "core/google/google_sign_in.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/base/secret_redaction.h"
#include "core/google/google_endpoints.h"
#include "core/google/sign_in_listener.h"
#include "core/install/meta.h"
#include "platform/utf8_path.h"

namespace corvane::google {

namespace {

// Base64 with '-' and '_' in place of '+' and '/', and no '=' padding, as PKCE requires. Every 3
// bytes give 4 characters; a rest of 1 byte gives 2 and a rest of 2 gives 3. So 24 bytes become 32
// characters, and a 32-byte digest becomes 43.
std::string base64url(const unsigned char* data, std::size_t size) {
    static const char* alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for a size of 0 or 1, size_t
    // being unsigned.
    for (; i + 2 < size; i += 3) {
        unsigned value = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += alphabet[(value >> 18) & 63];
        out += alphabet[(value >> 12) & 63];
        out += alphabet[(value >> 6) & 63];
        out += alphabet[value & 63];
    }
    // The last byte is placed at the top of the 24-bit group, so its 8 bits fill one character and
    // the upper 2 bits of the next.
    if (size - i == 1) {
        unsigned value = data[i] << 16;
        out += alphabet[(value >> 18) & 63];
        out += alphabet[(value >> 12) & 63];
    } else if (size - i == 2) {
        unsigned value = (data[i] << 16) | (data[i + 1] << 8);
        out += alphabet[(value >> 18) & 63];
        out += alphabet[(value >> 12) & 63];
        out += alphabet[(value >> 6) & 63];
    }
    return out;
}

// Joins OAuth's two error fields, as in "invalid_grant: Token has been revoked". Fields that are
// missing or not strings are passed over, and a body that is no object gives an empty text.
std::string first_sentence_detail(const nlohmann::json& body) {
    std::string detail;
    if (body.is_object()) {
        if (auto it = body.find("error"); it != body.end() && it->is_string()) detail = *it;
        if (auto it = body.find("error_description"); it != body.end() && it->is_string()) {
            detail += detail.empty() ? it->get<std::string>() : ": " + it->get<std::string>();
        }
    }
    return detail;
}

// Posts a form to the token endpoint and returns the parsed answer.
// Google's own words in a refusal pass through the same redaction as
// Drive's: `secrets` never appear in the message.
nlohmann::json post_token_request(const std::vector<std::pair<std::string, std::string>>& fields,
                                  const std::vector<std::string>& secrets, http::Client& http,
                                  std::stop_token stop, std::string_view purpose,
                                  const std::string& url) {
    http::Request request;
    request.method = "POST";
    request.url = url;
    request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    request.headers.push_back({"Accept", "application/json"});
    request.body = http::form_encode(fields);

    http::Response response;
    try {
        response = http.perform(request, stop);
    } catch (const http::TransportError& error) {
        // The kind is carried over, so a caller that tells transport failures apart by kind still
        // can after the message has been reworded.
        throw http::TransportError(error.kind(), "Google could not be reached to " +
                                                     std::string(purpose) + ". " + error.what());
    }
    // With exceptions turned off, a body that is not JSON (a proxy's HTML page, say) becomes a
    // discarded value. That is no object, so it ends in the general error below with just the HTTP
    // status, even when the status is 200.
    nlohmann::json body = nlohmann::json::parse(response.body, nullptr, false);
    if (response.status == 200 && body.is_object()) return body;

    const std::string detail = redact_secrets(first_sentence_detail(body), secrets);
    // Taken from the unredacted body, since it is only compared with fixed codes and never shown.
    std::string code = body.is_object() && body.contains("error") && body["error"].is_string()
                           ? body["error"].get<std::string>()
                           : std::string();
    // A refused grant or client never works again, whatever the status.
    if (purpose == "renew the sign-in" &&
        (code == "invalid_grant" || code == "invalid_client" || code == "unauthorized_client")) {
        throw sign_in_refused(detail);
    }
    std::string message =
        "Google refused to " + std::string(purpose) + " (HTTP " + std::to_string(response.status);
    if (!detail.empty()) message += ": " + detail;
    throw std::runtime_error(message + ").");
}

// Updates the credentials in place. The access token is checked before anything is written, so an
// answer without one leaves them as they were.
void apply_token_answer(const nlohmann::json& body, UtcTime now, Credentials& credentials) {
    auto token = body.find("access_token");
    if (token == body.end() || !token->is_string() || token->get<std::string>().empty()) {
        throw std::runtime_error("Google's answer to the sign-in held no access token.");
    }
    credentials.token = token->get<std::string>();
    if (auto it = body.find("expires_in"); it != body.end() && it->is_number()) {
        // The answer gives a lifetime in seconds, not a moment: with 3600 and a `now` of 12:00:00,
        // the expiry is 13:00:00.
        auto seconds = std::chrono::seconds(it->get<long long>());
        credentials.expiry = now + std::chrono::duration_cast<std::chrono::microseconds>(seconds);
    } else {
        // Without this, a renewed token would carry the expiry of the one it replaced.
        credentials.expiry.reset();
    }
    // An answer to a renewal often holds no refresh token. The one already in the credentials must
    // then stay, or the next renewal would have nothing to send.
    if (auto it = body.find("refresh_token");
        it != body.end() && it->is_string() && !it->get<std::string>().empty()) {
        credentials.refresh_token = it->get<std::string>();
    }
}

}  // namespace

RefreshRejectedError sign_in_refused(const std::string& detail) {
    return RefreshRejectedError("Google no longer accepts the saved sign-in (" + detail +
                                "). Use Reconnect selected to sign in again.");
}

// Requires an "installed" object with a non-empty client id. A missing client secret is accepted
// and stays an empty string.
OAuthClient parse_oauth_client(std::string_view json_text) {
    const std::string invalid =
        "The Google OAuth client file is not a desktop-application client file";
    auto json = nlohmann::json::parse(json_text, nullptr, false);
    if (!json.is_object() || !json.contains("installed") || !json["installed"].is_object()) {
        throw std::runtime_error(invalid + ".");
    }
    const auto& installed = json["installed"];
    OAuthClient client;
    if (auto it = installed.find("client_id"); it != installed.end() && it->is_string()) {
        client.client_id = *it;
    }
    if (auto it = installed.find("client_secret"); it != installed.end() && it->is_string()) {
        client.client_secret = *it;
    }
    if (client.client_id.empty()) throw std::runtime_error(invalid + " (it has no client id).");
    return client;
}

// The path is taken as UTF-8. An empty file opens without error and is then refused by
// parse_oauth_client as not being a client file.
OAuthClient read_oauth_client_file(const std::string& path) {
    std::ifstream file(platform::path_from_utf8(path), std::ios::binary);
    if (!file)
        throw std::runtime_error("The Google OAuth client file " + path + " could not be opened.");
    std::ostringstream content;
    content << file.rdbuf();
    return parse_oauth_client(content.str());
}

std::string random_url_safe(std::size_t bytes) {
    std::vector<unsigned char> data(bytes);
    // RAND_bytes reports success with exactly 1. Any other result must stop the sign-in, because
    // the buffer would still hold predictable zeros.
    if (RAND_bytes(data.data(), static_cast<int>(data.size())) != 1) {
        throw std::runtime_error("No secure random numbers are available for the sign-in.");
    }
    return base64url(data.data(), data.size());
}

// The sizes must be equal before CRYPTO_memcmp runs, since it reads a.size() bytes from both. Two
// empty texts count as the same, so a caller must rule out a secret that has not been set yet.
bool same_secret(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string make_code_verifier() {
    return random_url_safe(48);
}

// Hashes the verifier's characters, not the random bytes they were made from, because Google
// repeats the hash on the text it receives at the exchange.
std::string code_challenge_s256(std::string_view verifier) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(verifier.data(), verifier.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("The sign-in challenge could not be computed.");
    }
    return base64url(digest, length);
}

Credentials run_installed_app_flow(const OAuthClient& client,
                                   const std::vector<std::string>& scopes,
                                   const BrowserOpener& open_browser,
                                   std::chrono::milliseconds timeout, http::Client& http,
                                   UtcTime now, std::stop_token stop) {
    // `now` is the start; the user's time in the browser is added at the exchange.
    const auto started = std::chrono::steady_clock::now();
    // The listener checks the state in the redirect, which ties the answer to this sign-in. The
    // verifier stays in this process until the exchange; the consent address carries only its
    // hash.
    const std::string state = random_url_safe(24);
    const std::string verifier = make_code_verifier();
    const std::string app(meta::APP_NAME);

    SignInListener listener(state);
    // The listener must exist before the consent address is built, because its port is part of
    // this address. OAuth expects the same redirect address again at the exchange, so both places
    // use this one copy.
    const std::string redirect_uri = listener.redirect_uri();
    std::string scope_text;
    for (const auto& scope : scopes) scope_text += (scope_text.empty() ? "" : " ") + scope;
    listener.start(consent_url() + "?" +
                   http::form_encode({{"response_type", "code"},
                                      {"client_id", client.client_id},
                                      {"redirect_uri", redirect_uri},
                                      {"scope", scope_text},
                                      {"state", state},
                                      {"code_challenge", code_challenge_s256(verifier)},
                                      {"code_challenge_method", "S256"},
                                      {"access_type", "offline"}}));
    // Only the start address goes to the browser: command lines can be read
    // by every local user, and the consent address would hand them the state.
    try {
        open_browser(listener.start_url());
    } catch (const std::exception& error) {
        throw std::runtime_error(
            std::string("The web browser could not be opened for the Google sign-in: ") +
            error.what());
    }

    const std::optional<SignInAnswer> answer = listener.wait(timeout, stop);
    if (!answer) {
        // An empty answer means either a stop or a timeout; only the token tells which.
        if (stop.stop_requested()) throw std::runtime_error("The Google sign-in was cancelled.");
        throw std::runtime_error(
            "The Google sign-in was not completed in time. Connect Google Drive again to "
            "retry.");
    }
    if (!answer->code)
        throw std::runtime_error(answer->failure.value_or("The Google sign-in failed."));

    // The second list names what must not show up in an error message: the code, the verifier and
    // the client secret.
    nlohmann::json body = post_token_request({{"grant_type", "authorization_code"},
                                              {"code", *answer->code},
                                              {"client_id", client.client_id},
                                              {"client_secret", client.client_secret},
                                              {"redirect_uri", redirect_uri},
                                              {"code_verifier", verifier}},
                                             {*answer->code, verifier, client.client_secret}, http,
                                             stop, "complete the sign-in", token_url());
    Credentials credentials;
    credentials.client_id = client.client_id;
    credentials.client_secret = client.client_secret;
    credentials.scopes = scopes;
    credentials.token_uri = token_url();
    // The elapsed time is taken after the exchange. If the sign-in began at 12:00:00 and took 90
    // seconds, a token good for 3600 seconds expires at 13:01:30 and not at 13:00:00. The steady
    // clock keeps this right when the system time is changed meanwhile.
    apply_token_answer(body,
                       now + std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now() - started),
                       credentials);

    // With granular consent the user may untick a permission; a sign-in without
    // the one we need would only fail later at every upload.
    if (auto granted = body.find("scope"); granted != body.end() && granted->is_string()) {
        std::istringstream words(granted->get<std::string>());
        std::vector<std::string> granted_scopes{std::istream_iterator<std::string>(words), {}};
        for (const auto& scope : scopes) {
            if (std::find(granted_scopes.begin(), granted_scopes.end(), scope) ==
                granted_scopes.end()) {
                throw std::runtime_error(
                    "Google did not grant access to Google Drive. Connect again and allow " + app +
                    " to see and change its own files in Google Drive.");
            }
        }
    }
    return credentials;
}

Credentials refresh_credentials(const Credentials& credentials, http::Client& http, UtcTime now,
                                std::stop_token stop) {
    if (!credentials.refresh_token || credentials.refresh_token->empty()) {
        throw std::runtime_error(
            "The saved Google sign-in cannot be renewed. Connect Google Drive again.");
    }
    nlohmann::json body = post_token_request(
        {{"grant_type", "refresh_token"},
         {"refresh_token", *credentials.refresh_token},
         {"client_id", credentials.client_id},
         {"client_secret", credentials.client_secret}},
        {*credentials.refresh_token, credentials.client_secret, credentials.token.value_or("")},
        http, stop, "renew the sign-in", refresh_url(credentials.token_uri));
    // Working on a copy leaves the caller's credentials untouched if the answer is unusable, and
    // carries over what the answer does not replace, such as the client, the scopes and token_uri.
    Credentials renewed = credentials;
    apply_token_answer(body, now, renewed);
    return renewed;
}

}  // namespace corvane::google
