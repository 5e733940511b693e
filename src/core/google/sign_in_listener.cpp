/*
 * Runs the browser side of a Google sign-in on a loopback HTTP server and hands the outcome to a
 * waiting thread. The constructor binds the port, so redirect_uri() is known before the consent
 * address is passed to start(); after that the browser opens start_url() and the caller blocks in
 * wait(). Requests reach answer(), which leads to answer_start() or answer_redirect(), and these
 * move phase_ forward only, ending in Finished. phase_ and answer_ are shared under mutex_, and
 * wherever answer_ is set, phase_ becomes Finished and waiters are notified.
 */
#include "core/google/sign_in_listener.h"

#include <map>
#include <stdexcept>

#include "core/base/html_escape.h"
#include "core/google/google_sign_in.h"
#include "core/install/meta.h"
#include "core/net/url.h"

namespace corvane::google {

namespace {

// Escapes the heading and text itself, so callers pass plain text; markup handed in would show up
// as characters.
net::LoopbackAnswer page(int status, std::string_view heading, std::string_view text) {
    const std::string app(meta::APP_NAME);
    net::LoopbackAnswer answer;
    answer.status = status;
    answer.content_type = "text/html; charset=utf-8";
    answer.body = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + html_escape(app) +
                  "</title></head><body style=\"font-family:sans-serif;margin:3em\"><h1>" +
                  html_escape(heading) + "</h1><p>" + html_escape(text) + "</p></body></html>";
    return answer;
}

// A function of its own lets the constructor turn a failed bind into a message for the user while
// still initialising server_ in its member list. The server is returned as a temporary, so it is
// built directly in place without a move.
net::LoopbackHttpServer open_server(net::LoopbackLimits limits) {
    try {
        return net::LoopbackHttpServer(std::string(SignInListener::USE), limits);
    } catch (const std::exception&) {
        throw std::runtime_error(
            "The sign-in could not start: no local port is free for Google's answer.");
    }
}

// The query's parameters; nothing when a name comes twice, so that no
// reader can pick a different one of them than another would.
std::optional<std::map<std::string, std::string>> parse_query(std::string_view query) {
    std::map<std::string, std::string> values;
    for (auto& [name, value] : net::query_pairs(query)) {
        // emplace() leaves the first value and reports false for a repeated name.
        // "state=a&state=b" thus gives nothing at all, which answer_redirect() treats like a
        // missing state.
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
    // An unlisted value, an empty one included, ends here. A new error that needs its own advice
    // must get a branch above.
    return "The Google sign-in failed: Google reported an error that " + app + " does not know.";
}

// Members are initialised in the order the class declares them, so server_ comes last. The port is
// taken here, but requests are answered only after start(). The start path gets random text of its
// own, so knowing it does not reveal state_.
SignInListener::SignInListener(std::string state, net::LoopbackLimits limits)
    : state_(std::move(state)),
      start_path_("/start/" + random_url_safe(24)),
      server_(open_server(limits)) {}

// The server's callbacks hold `this`, so the server is stopped before any member goes. No thread
// may still be inside wait() at this point, since its mutex and condition variable are destroyed
// too.
SignInListener::~SignInListener() {
    server_.stop();
}

int SignInListener::port() const {
    return server_.port();
}

// The path must stay "/", because that is the one path answer() passes on to answer_redirect().
std::string SignInListener::redirect_uri() const {
    return "http://127.0.0.1:" + std::to_string(port()) + "/";
}

std::string SignInListener::start_url() const {
    return "http://127.0.0.1:" + std::to_string(port()) + start_path_;
}

void SignInListener::start(std::string consent_url) {
    // Written without the lock, so it has to be in place before the server thread starts; from
    // then on it is only read.
    consent_url_ = std::move(consent_url);
    net::LoopbackHttpServer::Service service;
    service.answer = [this](const net::LoopbackRequest& request) { return answer(request); };
    // The waiting caller learns of a failed listener.
    service.on_failure = [this] {
        finish({std::nullopt, std::string("The sign-in's local listener for Google's answer "
                                          "stopped. Connect Google Drive again to retry.")});
    };
    server_.start(std::move(service), "sign-in-server");
}

// The condition is tested under the lock before any sleep, so an answer that came before this call
// is not missed. A returned value may hold a failure instead of a code, so the caller must look at
// both. Running out of time changes no state: the sign-in stays open, and wait() may be called
// again.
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
    // The first outcome stands: a listener that breaks down after a code has arrived does not
    // replace the code with a failure.
    if (answer_) return;
    phase_ = Phase::Finished;
    answer_ = std::move(answer);
    changed_.notify_all();
}

net::LoopbackAnswer SignInListener::answer(const net::LoopbackRequest& request) {
    // Tested before the path, so a HEAD or POST to the start address does not use up the single
    // start.
    if (request.method != "GET") {
        return page(405, "Not allowed", "Only pages can be asked for here.");
    }
    if (same_secret(request.path, start_path_)) return answer_start();
    if (request.path == "/") return answer_redirect(request.query);
    return page(404, "Not found", "There is nothing at this address.");
}

net::LoopbackAnswer SignInListener::answer_start() {
    const std::string app(meta::APP_NAME);
    // Held over both the test and the change of phase_, so of two requests at the same moment only
    // one gets the redirect.
    std::lock_guard lock(mutex_);
    switch (phase_) {
        case Phase::WaitingForStart: {
            // The start is used up as soon as the redirect is prepared. Even a reload in the same
            // browser counts as a second start and ends the sign-in.
            phase_ = Phase::WaitingForRedirect;
            net::LoopbackAnswer redirect;
            redirect.status = 302;
            redirect.headers.emplace_back("Location", consent_url_);
            return redirect;
        }
        case Phase::WaitingForRedirect:
            // Someone else opened it first: whoever gets Google's answer now
            // may not be the user sitting here.
            phase_ = Phase::Finished;
            answer_ = SignInAnswer{std::nullopt,
                                   "The Google sign-in was stopped because its start page was "
                                   "opened twice. Connect Google Drive again to retry."};
            // Wakes wait() at once with the failure, instead of leaving the caller to run into its
            // timeout.
            changed_.notify_all();
            return page(409, "Sign-in stopped",
                        "This sign-in was already started once, so " + app +
                            " stopped it to keep your account safe. " + finish_later());
        case Phase::Finished:
            break;
    }
    return page(410, "Sign-in already finished",
                "You can close this window and return to " + app + ".");
}

net::LoopbackAnswer SignInListener::answer_redirect(std::string_view query) {
    const std::string app(meta::APP_NAME);
    const auto values = parse_query(query);
    // False for a repeated parameter, a missing state and a wrong one alike. When it is true,
    // `values` is known to hold a map, and the code after the refusal below relies on that when it
    // uses values-> without a test.
    const bool our_state =
        values && values->contains("state") && same_secret(values->at("state"), state_);
    std::lock_guard lock(mutex_);
    if (phase_ == Phase::Finished) {
        return page(410, "Sign-in already finished",
                    "You can close this window and return to " + app + ".");
    }
    // An answer without our state is not the one we asked for (or a forged
    // one); it is refused and the real one is still awaited.
    if (!our_state) {
        // phase_ and answer_ stay untouched, so a stray request cannot end the sign-in or wake the
        // caller.
        return page(400, "Sign-in not recognised",
                    "This page does not belong to the sign-in that " + app +
                        " is waiting for. Start the sign-in again from " + app + ".");
    }
    // Each branch below fills exactly one of code and failure. Heading and text start out as the
    // failure page, so only success replaces them.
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
        // A non-empty code wins over an error in the same query, while an empty one does not
        // count: "code=&error=access_denied" with the right state reports the refusal.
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
    // The waiting thread may wake before the browser has received the page returned below.
    phase_ = Phase::Finished;
    answer_ = std::move(outcome);
    changed_.notify_all();
    return page(status, heading, text);
}

}  // namespace corvane::google
