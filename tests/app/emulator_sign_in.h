#pragma once

#include <QUrl>
#include <QUrlQuery>
#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "core/base/iso_time.h"
#include "core/google/google_endpoints.h"
#include "core/google/google_sign_in.h"
#include "core/google/token_store.h"
#include "core/net/http_client.h"

namespace corvane::testing {

// The OAuth client the end-to-end tests sign in with.
inline constexpr const char* E2E_CLIENT_ID = "246813579-e2e.apps.googleusercontent.com";
inline constexpr const char* E2E_CLIENT_SECRET = "e2e-secret";

// Signs in against the emulator the way the browser and the program would,
// and returns the credentials of the resulting token file.
inline Credentials emulator_sign_in(const std::string& base) {
    const std::string redirect = "http://127.0.0.1:9/";
    http::Client client;
    const auto consent = client.perform(
        {"GET",
         base + "/o/oauth2/auth?response_type=code&client_id=" + http::url_encode(E2E_CLIENT_ID) +
             "&redirect_uri=" + http::url_encode(redirect) +
             "&scope=" + http::url_encode(google::DRIVE_FILE_SCOPE),
         {},
         {},
         {}});
    if (consent.status != 302) throw std::runtime_error("consent answered " + consent.body);
    const QUrlQuery query(
        QUrl(QString::fromStdString(consent.header("Location").value_or(""))).query());
    const std::string code =
        query.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded).toStdString();
    const auto token =
        client.perform({"POST",
                        base + "/token",
                        {{"Content-Type", "application/x-www-form-urlencoded"}},
                        "grant_type=authorization_code&code=" + http::url_encode(code) +
                            "&client_id=" + http::url_encode(E2E_CLIENT_ID) + "&client_secret=" +
                            E2E_CLIENT_SECRET + "&redirect_uri=" + http::url_encode(redirect),
                        {}});
    if (token.status != 200) throw std::runtime_error("token answered " + token.body);
    const auto answer = nlohmann::json::parse(token.body);
    Credentials credentials;
    credentials.token = answer.at("access_token").get<std::string>();
    credentials.expiry = utc_now() + std::chrono::seconds(answer.at("expires_in").get<int>());
    credentials.refresh_token = answer.at("refresh_token").get<std::string>();
    credentials.client_id = E2E_CLIENT_ID;
    credentials.client_secret = E2E_CLIENT_SECRET;
    credentials.scopes = {std::string(google::DRIVE_FILE_SCOPE)};
    credentials.token_uri = base + "/token";
    return credentials;
}

}  // namespace corvane::testing
