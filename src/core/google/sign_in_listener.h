#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/net/loopback_http.h"

namespace corvane::google {

// How the browser side of a sign-in ended.
struct SignInAnswer {
    std::optional<std::string> code;     // Google's authorisation code
    std::optional<std::string> failure;  // else one of the program's own messages
};

// The sign-in's listener on 127.0.0.1, which only this user's programs can
// reach. The browser is given only start_url(), a single-use address that
// sends it on to the consent page, so the consent address with its state
// never stands on a command line. Google's redirect is taken only after
// exactly one start request and with the right state; a second start
// request, or a redirect with the right state before the start, ends the
// sign-in as failed. Words from the redirect never reach a message.
class SignInListener {
public:
    // What the activity log names it by when it refuses another user.
    static constexpr std::string_view USE = "the Google sign-in page";

    // Binds a free port. `state` is the value the consent page will carry.
    // The default limits (5 s to a whole request, at most 16 connections,
    // heads of 16 KiB, no bodies) suit a browser's few requests. Throws
    // std::runtime_error.
    explicit SignInListener(std::string state, net::LoopbackLimits limits = {});
    // Stops serving and waits for the listener thread.
    ~SignInListener();
    SignInListener(const SignInListener&) = delete;
    SignInListener& operator=(const SignInListener&) = delete;

    int port() const;
    std::string redirect_uri() const;  // "http://127.0.0.1:{port}/"
    std::string start_url() const;     // "http://127.0.0.1:{port}/start/{random}"

    // Starts serving on a thread of its own; the start address redirects to
    // `consent_url`. Call once.
    void start(std::string consent_url);

    // The answer, or nothing when `timeout` passed or `stop` was requested first.
    std::optional<SignInAnswer> wait(std::chrono::milliseconds timeout, std::stop_token stop);

    // The answer to one request. Used by the listener thread.
    net::LoopbackAnswer answer(const net::LoopbackRequest& request);

private:
    enum class Phase { WaitingForStart, WaitingForRedirect, Finished };

    net::LoopbackAnswer answer_start();
    net::LoopbackAnswer answer_redirect(std::string_view query);
    void finish(SignInAnswer answer);

    const std::string state_;
    const std::string start_path_;
    std::string consent_url_;

    std::mutex mutex_;
    std::condition_variable_any changed_;
    Phase phase_ = Phase::WaitingForStart;
    std::optional<SignInAnswer> answer_;
    // Last: its thread ends before the members it uses go.
    net::LoopbackHttpServer server_;
};

// The program's own message for an `error` value of Google's redirect.
std::string consent_error_message(std::string_view error);

}  // namespace corvane::google
