#include "core/google/sign_in_listener.h"

#include <openssl/crypto.h>

#include <map>
#include <stdexcept>

#include "core/base/html_escape.h"
#include "core/google/google_sign_in.h"
#include "core/install/meta.h"
#include "core/net/url.h"

namespace corvane::google {

namespace {

std::string http_answer(int status, std::string_view reason, std::string_view body,
                        std::string_view extra_headers = {}) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    out += "Content-Type: text/html; charset=utf-8\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "Cache-Control: no-store\r\n";
    out += "Referrer-Policy: no-referrer\r\n";
    out += "X-Content-Type-Options: nosniff\r\n";
    out += "Connection: close\r\n";
    out += extra_headers;
    out += "\r\n";
    out += body;
    return out;
}

std::string page(int status, std::string_view reason, std::string_view heading,
                 std::string_view text) {
    const std::string app(meta::APP_NAME);
    return http_answer(
        status, reason,
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + html_escape(app) +
            "</title></head><body style=\"font-family:sans-serif;margin:3em\"><h1>" +
            html_escape(heading) + "</h1><p>" + html_escape(text) + "</p></body></html>");
}

// Same length and same bytes, in a time that does not depend on where they differ.
bool same_secret(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The query's parameters; nothing when a name comes twice, so that no
// reader can pick a different one of them than another would.
std::optional<std::map<std::string, std::string>> parse_query(std::string_view query) {
    std::map<std::string, std::string> values;
    for (auto& [name, value] : net::query_pairs(query)) {
        if (!values.emplace(std::move(name), std::move(value)).second) return std::nullopt;
    }
    return values;
}

std::string finish_later() {
    const std::string app(meta::APP_NAME);
    return "You can close this window and try again in " + app + ".";
}

}  // namespace

std::string consent_error_message(std::string_view error) {
    const std::string app(meta::APP_NAME);
    if (error == "access_denied") return "Google Drive access was not granted in the browser.";
    if (error == "admin_policy_enforced" || error == "org_internal") {
        return "The administrator of this Google account does not allow " + app + " to use it.";
    }
    if (error == "server_error" || error == "temporarily_unavailable") {
        return "Google could not complete the sign-in just now. Try again in a few minutes.";
    }
    if (error == "invalid_request" || error == "invalid_client" || error == "unauthorized_client" ||
        error == "invalid_scope" || error == "unsupported_response_type" ||
        error == "redirect_uri_mismatch") {
        return "Google refused the sign-in request of " + app +
               ". Check the Google OAuth client file.";
    }
    return "The Google sign-in failed: Google reported an error that " + app + " does not know.";
}

SignInListener::SignInListener(std::string state, platform::LoopbackServer::Limits limits)
    : state_(std::move(state)), start_path_("/start/" + random_url_safe(24)), server_([&] {
          try {
              return platform::LoopbackServer(limits);
          } catch (const std::exception&) {
              throw std::runtime_error(
                  "The sign-in could not start: no local port is free for Google's answer.");
          }
      }()) {}

SignInListener::~SignInListener() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
}

int SignInListener::port() const {
    return server_.port();
}

std::string SignInListener::redirect_uri() const {
    return "http://127.0.0.1:" + std::to_string(port()) + "/";
}

std::string SignInListener::start_url() const {
    return "http://127.0.0.1:" + std::to_string(port()) + start_path_;
}

void SignInListener::start(std::string consent_url) {
    consent_url_ = std::move(consent_url);
    thread_ = std::thread([this] {
        try {
            server_.serve([this](std::string_view received) { return answer(received); },
                          [this] { return !stopping_.load(); });
        } catch (...) {
            // Nothing may leave this thread; the waiting caller learns of it.
            finish({std::nullopt, std::string("The sign-in's local listener for Google's answer "
                                              "stopped. Connect Google Drive again to retry.")});
        }
    });
}

std::optional<SignInAnswer> SignInListener::wait(std::chrono::milliseconds timeout,
                                                 std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, stop, timeout, [&] { return answer_.has_value(); })) {
        return std::nullopt;
    }
    return answer_;
}

void SignInListener::finish(SignInAnswer answer) {
    std::lock_guard lock(mutex_);
    if (answer_) return;
    phase_ = Phase::Finished;
    answer_ = std::move(answer);
    changed_.notify_all();
}

std::optional<std::string> SignInListener::answer(std::string_view received) {
    std::size_t header_end = received.find("\r\n\r\n");
    if (header_end == std::string_view::npos) header_end = received.find("\n\n");
    if (header_end == std::string_view::npos) return std::nullopt;

    const std::string_view line = received.substr(0, received.find_first_of("\r\n"));
    const std::size_t first_space = line.find(' ');
    const std::size_t second_space =
        first_space == std::string_view::npos ? first_space : line.find(' ', first_space + 1);
    if (second_space == std::string_view::npos ||
        !line.substr(second_space + 1).starts_with("HTTP/1.")) {
        return page(400, "Bad Request", "Not understood", "This request was not understood.");
    }
    const std::string_view method = line.substr(0, first_space);
    const std::string_view target = line.substr(first_space + 1, second_space - first_space - 1);
    if (method != "GET") {
        return page(405, "Method Not Allowed", "Not allowed", "Only pages can be asked for here.");
    }
    const std::size_t question = target.find('?');
    const std::string_view path = target.substr(0, question);
    const std::string_view query =
        question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
    if (same_secret(path, start_path_)) return answer_start();
    if (path == "/") return answer_redirect(query);
    return page(404, "Not Found", "Not found", "There is nothing at this address.");
}

std::string SignInListener::answer_start() {
    const std::string app(meta::APP_NAME);
    std::lock_guard lock(mutex_);
    switch (phase_) {
        case Phase::WaitingForStart:
            phase_ = Phase::WaitingForRedirect;
            return http_answer(302, "Found", "", "Location: " + consent_url_ + "\r\n");
        case Phase::WaitingForRedirect:
            // Someone else opened it first: whoever gets Google's answer now
            // may not be the user sitting here.
            phase_ = Phase::Finished;
            answer_ = SignInAnswer{std::nullopt,
                                   "The Google sign-in was stopped because its start page was "
                                   "opened twice. Connect Google Drive again to retry."};
            changed_.notify_all();
            return page(409, "Conflict", "Sign-in stopped",
                        "This sign-in was already started once, so " + app +
                            " stopped it to keep your account safe. " + finish_later());
        case Phase::Finished:
            break;
    }
    return page(410, "Gone", "Sign-in already finished",
                "You can close this window and return to " + app + ".");
}

std::string SignInListener::answer_redirect(std::string_view query) {
    const std::string app(meta::APP_NAME);
    const auto values = parse_query(query);
    const bool our_state =
        values && values->contains("state") && same_secret(values->at("state"), state_);
    std::lock_guard lock(mutex_);
    if (phase_ == Phase::Finished) {
        return page(410, "Gone", "Sign-in already finished",
                    "You can close this window and return to " + app + ".");
    }
    // An answer without our state is not the one we asked for (or a forged
    // one); it is refused and the real one is still awaited.
    if (!our_state) {
        return page(400, "Bad Request", "Sign-in not recognised",
                    "This page does not belong to the sign-in that " + app +
                        " is waiting for. Start the sign-in again from " + app + ".");
    }
    SignInAnswer outcome;
    std::string heading = "Sign-in not completed";
    std::string text = "Google Drive was not connected. " + finish_later();
    int status = 200;
    if (phase_ == Phase::WaitingForStart) {
        // The right state without the start page: the state got out some other way.
        outcome.failure =
            "The Google sign-in was stopped because Google's answer arrived before its start "
            "page was opened. Connect Google Drive again to retry.";
        status = 400;
    } else if (auto code = values->find("code"); code != values->end() && !code->second.empty()) {
        outcome.code = code->second;
        heading = "Signed in";
        text = app +
               " is now connected to your Google account. You can close this window and "
               "return to " +
               app + ".";
    } else if (auto error = values->find("error"); error != values->end()) {
        outcome.failure = consent_error_message(error->second);
    } else {
        outcome.failure = "The Google sign-in failed: Google's answer held no sign-in code.";
    }
    phase_ = Phase::Finished;
    answer_ = std::move(outcome);
    changed_.notify_all();
    return page(status, status == 200 ? "OK" : "Bad Request", heading, text);
}

}  // namespace corvane::google
