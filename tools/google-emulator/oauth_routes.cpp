// Consent, token and revoke endpoints.
#include "emulator_impl.h"

#include <algorithm>

namespace corvane::emulator {

namespace {

// The length and alphabet PKCE allows for a code verifier. consent also applies it to a "plain"
// challenge, because there the challenge is the verifier itself.
bool valid_verifier(const std::string& v) {
    if (v.size() < 43 || v.size() > 128) return false;
    return std::all_of(v.begin(), v.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.' || c == '_' || c == '~';
    });
}

// http only, host 127.0.0.1, [::1] or localhost, any port, optional path.
bool loopback_redirect(const std::string& uri) {
    const std::string prefix = "http://";
    if (uri.rfind(prefix, 0) != 0) return false;
    std::string rest = uri.substr(prefix.size());
    std::size_t end = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, end);
    // User information before the host is refused outright, since the splitting below knows only a
    // host and a port.
    if (authority.find('@') != std::string::npos) return false;
    std::string host = authority;
    std::string port;
    // An IPv6 host contains colons itself, so its port is looked for only after the closing
    // bracket.
    if (!authority.empty() && authority[0] == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string::npos) return false;
        host = authority.substr(0, close + 1);
        std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return false;
            port = after.substr(1);
        }
    } else if (std::size_t colon = authority.find(':'); colon != std::string::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    host = to_lower_ascii(host);
    if (host != "127.0.0.1" && host != "[::1]" && host != "localhost") return false;
    if (!port.empty()) {
        if (port.size() > 5 ||
            !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            std::stoi(port) > 65535) {
            return false;
        }
    }
    return true;
}

// Splits on single spaces and drops empty pieces: "a  b" yields "a" and "b", because the second
// space is found at start itself and adds nothing.
std::vector<std::string> split_scopes(const std::string& scope) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < scope.size()) {
        std::size_t end = scope.find(' ', start);
        if (end == std::string::npos) end = scope.size();
        if (end > start) out.push_back(scope.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Used for request text echoed in the error page. Single quotes pass unchanged, so the result
// belongs in element text or in double-quoted attributes.
std::string html_escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

// Shows the error in the browser and does not redirect, so it can be used before the redirect URI
// has been checked.
void consent_error_page(httplib::Response& res, const std::string& error,
                        const std::string& description) {
    res.status = 400;
    res.set_content(
        "<!DOCTYPE html><html><head><title>Error 400</title></head><body>"
        "<h1>Error 400: " +
            html_escape(error) + "</h1><p>" + html_escape(description) + "</p></body></html>",
        "text/html; charset=UTF-8");
}

std::string with_query(const std::string& uri, const std::string& query) {
    std::size_t hash = uri.find('#');
    std::string base = hash == std::string::npos ? uri : uri.substr(0, hash);
    return base + (base.find('?') == std::string::npos ? "?" : "&") + query;
}

}  // namespace

// Answers at once with a redirect, without asking a user. The checks run in a fixed order and the
// first failure decides the error; no code is stored until all have passed. The lock covers the
// client list, the denial setting and the codes together, so one request sees one consistent
// setting.
void GoogleEmulator::Impl::consent(Exchange& ex) {
    const auto& req = ex.req;
    std::string client_id = req.get_param_value("client_id");
    std::string redirect_uri = req.get_param_value("redirect_uri");
    std::string response_type = req.get_param_value("response_type");
    std::string scope = req.get_param_value("scope");
    std::string challenge = req.get_param_value("code_challenge");
    std::string method = req.get_param_value("code_challenge_method");
    std::string state = req.get_param_value("state");
    std::lock_guard lock(mutex);
    if (client_id.empty()) {
        return consent_error_page(ex.res, "invalid_request",
                                  "Missing required parameter: client_id");
    }
    // With no clients registered, any non-empty id is accepted.
    if (!clients.empty() && !clients.count(client_id)) {
        return consent_error_page(ex.res, "invalid_client", "The OAuth client was not found.");
    }
    if (redirect_uri.empty()) {
        return consent_error_page(ex.res, "invalid_request",
                                  "Missing required parameter: redirect_uri");
    }
    // Must precede both redirects below, so that neither a code nor a denial is sent to a host
    // other than this machine.
    if (!loopback_redirect(redirect_uri)) {
        return consent_error_page(ex.res, "redirect_uri_mismatch",
                                  "The redirect URI is not a loopback address: " + redirect_uri);
    }
    if (response_type != "code") {
        return consent_error_page(ex.res, "unsupported_response_type",
                                  "Invalid response_type: " + response_type);
    }
    if (scope.empty()) {
        return consent_error_page(ex.res, "invalid_request", "Missing required parameter: scope");
    }
    // A challenge without a method means "plain". When both are absent the request uses no PKCE,
    // and token later asks for no verifier.
    if (method.empty() && !challenge.empty()) method = "plain";
    if (!method.empty() && method != "S256" && method != "plain") {
        return consent_error_page(ex.res, "invalid_request",
                                  "Invalid code_challenge_method: " + method);
    }
    if (!method.empty() && challenge.empty()) {
        return consent_error_page(ex.res, "invalid_request",
                                  "Missing required parameter: code_challenge");
    }
    // An S256 challenge is a 32-byte hash in unpadded base64url: 256 bits at 6 per character need
    // 43 characters. Only its length is tested here; a wrong value fails when the verifier is
    // compared.
    if (!challenge.empty() && ((method == "S256" && challenge.size() != 43) ||
                               (method == "plain" && !valid_verifier(challenge)))) {
        return consent_error_page(ex.res, "invalid_request", "Invalid code_challenge.");
    }
    // Left empty when the client sent no state, so no bare "state=" is returned to it.
    std::string state_part = state.empty() ? "" : "state=" + percent_encode(state);
    // A denial is the one error reported through the redirect, where the client is waiting for its
    // answer.
    if (deny) {
        std::string query = "error=access_denied";
        if (!state_part.empty()) query += "&" + state_part;
        ex.res.set_redirect(with_query(redirect_uri, query), 302);
        return;
    }
    std::string code = "4/emu-" + random_token(40);
    // The configured scope, when there is one, replaces the requested scope. It is stored with the
    // code, so the redirect and the tokens made from the code agree.
    std::string granted = granted_scope.empty() ? scope : granted_scope;
    // Keeps what the token request must match later: the client, the exact redirect URI and the
    // challenge with its method.
    codes[code] =
        AuthCode{client_id, redirect_uri, granted, challenge, method, now() + CODE_LIFETIME, false};
    std::string query = state_part.empty() ? "" : state_part + "&";
    query += "code=" + percent_encode(code) + "&scope=" + percent_encode(granted) +
             "&authuser=0&prompt=consent";
    ex.res.set_redirect(with_query(redirect_uri, query), 302);
}

// On false the error response is already written and the caller just returns. Takes no lock
// itself; the caller must hold the mutex, as token does.
bool GoogleEmulator::Impl::check_client(const std::map<std::string, std::string>& form,
                                        httplib::Response& res) {
    auto id = form.find("client_id");
    if (id == form.end() || id->second.empty()) {
        oauth_error(res, 400, "invalid_request", "Could not determine client ID from request.");
        return false;
    }
    if (clients.empty()) return true;
    auto known = clients.find(id->second);
    if (known == clients.end()) {
        oauth_error(res, 401, "invalid_client", "The OAuth client was not found.");
        return false;
    }
    auto secret = form.find("client_secret");
    // A client registered with an empty secret need not send one; otherwise the secret must be
    // present and equal.
    if (!known->second.empty() && (secret == form.end() || secret->second != known->second)) {
        oauth_error(res, 401, "invalid_client", "Unauthorized");
        return false;
    }
    return true;
}

// Accepts a JSON object as well as a form. Matching only the start of the type lets
// "application/json; charset=utf-8" through. Broken JSON is discarded without an exception and
// gives an empty map, and values that are not strings are skipped, so callers report these as
// missing parameters.
std::map<std::string, std::string> GoogleEmulator::Impl::read_form(Exchange& ex) {
    std::string body = read_body(ex, 64 * 1024);
    std::string type = to_lower_ascii(ex.req.get_header_value("Content-Type"));
    if (type.rfind("application/json", 0) == 0) {
        std::map<std::string, std::string> out;
        auto j = nlohmann::json::parse(body, nullptr, false);
        if (j.is_object()) {
            for (const auto& [key, value] : j.items()) {
                if (value.is_string()) out[key] = value.get<std::string>();
            }
        }
        return out;
    }
    return parse_form(body);
}

// Records the token with the refresh token it came from, which is how revoke_refresh_locked finds
// it later. The caller must hold the mutex.
std::string GoogleEmulator::Impl::issue_access_token(const std::string& scope,
                                                     const std::string& refresh) {
    std::string token = "ya29.emu-" + random_token(48);
    access_tokens[token] = AccessToken{
        scope, refresh, now() + std::chrono::seconds(options.access_token_lifetime_seconds), false,
        false};
    return token;
}

// Exchanges a code for a refresh and an access token, or a refresh token for a new access token.
// The body is read before the mutex is taken, so a slow sender does not hold up other requests.
void GoogleEmulator::Impl::token(Exchange& ex) {
    auto form = read_form(ex);
    // An absent field and an empty one both give an empty string, so each check below treats them
    // alike.
    auto field = [&](const char* key) {
        auto it = form.find(key);
        return it == form.end() ? std::string() : it->second;
    };
    std::lock_guard lock(mutex);
    std::string grant = field("grant_type");
    if (grant.empty()) {
        return oauth_error(ex.res, 400, "invalid_request",
                           "Missing required parameter: grant_type");
    }
    if (grant != "authorization_code" && grant != "refresh_token") {
        return oauth_error(ex.res, 400, "unsupported_grant_type", "Invalid grant_type: " + grant);
    }
    if (!check_client(form, ex.res)) return;
    std::string client_id = field("client_id");
    if (grant == "authorization_code") {
        std::string code_text = field("code");
        if (code_text.empty()) {
            return oauth_error(ex.res, 400, "invalid_request", "Missing required parameter: code");
        }
        auto it = codes.find(code_text);
        if (it == codes.end()) {
            return oauth_error(ex.res, 400, "invalid_grant", "Malformed auth code.");
        }
        // A reference, so that marking the code as used changes the stored entry. The entry stays
        // in the map, and a replay is answered as a spent code, not an unknown one.
        AuthCode& code = it->second;
        // Any attempt uses the code up, so a verifier cannot be guessed twice.
        bool was_used = code.used;
        code.used = true;
        // The moment of expiry itself already counts as expired.
        if (was_used || now() >= code.expires) {
            return oauth_error(ex.res, 400, "invalid_grant", "Bad Request");
        }
        if (code.client_id != client_id) {
            return oauth_error(ex.res, 400, "invalid_grant", "Bad Request");
        }
        // Compared as text with the URI given to consent: a different port or a trailing slash is
        // a mismatch.
        if (field("redirect_uri") != code.redirect_uri) {
            return oauth_error(ex.res, 400, "invalid_grant", "Bad Request");
        }
        // A code issued without a challenge skips this block, and a verifier sent anyway is
        // ignored.
        if (!code.challenge.empty()) {
            std::string verifier = field("code_verifier");
            if (verifier.empty()) {
                return oauth_error(ex.res, 400, "invalid_grant", "Missing code verifier.");
            }
            // The format is tested first, so a malformed verifier fails for both methods. S256
            // compares the verifier's hash with the challenge, "plain" the verifier itself.
            bool ok = valid_verifier(verifier) &&
                      (code.method == "S256" ? pkce_s256(verifier) == code.challenge
                                             : verifier == code.challenge);
            if (!ok) return oauth_error(ex.res, 400, "invalid_grant", "Invalid code verifier.");
        }
        std::string refresh = "1//emu-" + random_token(48);
        refresh_tokens[refresh] = RefreshToken{client_id, code.scope, false};
        std::string access = issue_access_token(code.scope, refresh);
        return set_json(ex.res, 200,
                        ojson{{"access_token", access},
                              {"expires_in", options.access_token_lifetime_seconds},
                              {"refresh_token", refresh},
                              {"scope", code.scope},
                              {"token_type", "Bearer"}});
    }
    // From here on the grant is a refresh. The refresh token is not replaced and the answer
    // contains none, so the client goes on using the one it has.
    std::string refresh = field("refresh_token");
    if (refresh.empty()) {
        return oauth_error(ex.res, 400, "invalid_request",
                           "Missing required parameter: refresh_token");
    }
    auto it = refresh_tokens.find(refresh);
    // Revoked tokens stay in the map with a flag; they and unknown ones get the same answer.
    if (it == refresh_tokens.end() || it->second.revoked) {
        return oauth_error(ex.res, 400, "invalid_grant", "Token has been expired or revoked.");
    }
    if (it->second.client_id != client_id) {
        return oauth_error(ex.res, 401, "unauthorized_client", "Unauthorized");
    }
    // A request may narrow the scope but not widen it. With "a b" granted, asking for "b" gives an
    // access token for "b", and asking for "b c" fails on "c". The refresh token's record keeps "a
    // b", so a later refresh can have both again.
    std::string scope = it->second.scope;
    if (std::string asked = field("scope"); !asked.empty()) {
        auto granted = split_scopes(scope);
        for (const auto& one : split_scopes(asked)) {
            if (std::find(granted.begin(), granted.end(), one) == granted.end()) {
                return oauth_error(ex.res, 400, "invalid_scope",
                                   "The scope " + one + " was not granted.");
            }
        }
        scope = asked;
    }
    std::string access = issue_access_token(scope, refresh);
    set_json(ex.res, 200,
             ojson{{"access_token", access},
                   {"expires_in", options.access_token_lifetime_seconds},
                   {"scope", scope},
                   {"token_type", "Bearer"}});
}

// Also revokes every access token issued from this refresh token. An unknown token changes
// nothing. Takes no lock; the caller must hold the mutex.
void GoogleEmulator::Impl::revoke_refresh_locked(const std::string& refresh) {
    auto it = refresh_tokens.find(refresh);
    if (it == refresh_tokens.end()) return;
    it->second.revoked = true;
    for (auto& [_, access] : access_tokens) {
        if (access.refresh_token == refresh) access.revoked = true;
    }
}

// The token may come as a request parameter or in the body, and the parameter wins. As in token,
// the body is read before locking.
void GoogleEmulator::Impl::revoke_route(Exchange& ex) {
    std::string token = ex.req.get_param_value("token");
    auto form = read_form(ex);
    if (token.empty() && form.count("token")) token = form["token"];
    std::lock_guard lock(mutex);
    // Entries are marked and not erased, so revoking the same token again also answers 200.
    if (refresh_tokens.count(token)) {
        revoke_refresh_locked(token);
    } else if (auto it = access_tokens.find(token); it != access_tokens.end()) {
        it->second.revoked = true;
        // Revoking one access token revokes its refresh token too, and through it the other access
        // tokens from the same grant. Nothing is erased from either map, so the string passed by
        // reference stays valid during the call.
        if (!it->second.refresh_token.empty()) revoke_refresh_locked(it->second.refresh_token);
    } else {
        return oauth_error(ex.res, 400, "invalid_token", "Bad Request");
    }
    set_json(ex.res, 200, ojson::object());
}

}  // namespace corvane::emulator
