#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "platform/loopback_server.h"

namespace corvane::google {

// How the browser side of a sign-in ended.
struct SignInAnswer {
    std::optional<std::string> code;     // Google's authorisation code
    std::optional<std::string> failure;  // else one of the program's own messages
};

// The sign-in's listener on 127.0.0.1. The browser is given only start_url(),
// a single-use address that sends it on to the consent page, so the consent
// address with its state never stands on a command line. Google's redirect
// is taken only after exactly one start request and with the right state; a
// second start request, or a redirect with the right state before the start,
// ends the sign-in as failed. Words from the redirect never reach a message.
class SignInListener {
public:
    // Binds a free port. `state` is the value the consent page will carry.
    // Throws std::runtime_error.
    explicit SignInListener(std::string state, platform::LoopbackServer::Limits limits = {});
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

    // The HTTP answer to the bytes one connection sent so far (nothing while
    // its headers are incomplete). Used by the listener thread.
    std::optional<std::string> answer(std::string_view received);

private:
    enum class Phase { WaitingForStart, WaitingForRedirect, Finished };

    std::string answer_start();
    std::string answer_redirect(std::string_view query);
    void finish(SignInAnswer answer);

    const std::string state_;
    const std::string start_path_;
    std::string consent_url_;
    platform::LoopbackServer server_;

    std::mutex mutex_;
    std::condition_variable_any changed_;
    Phase phase_ = Phase::WaitingForStart;
    std::optional<SignInAnswer> answer_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// The program's own message for an `error` value of Google's redirect.
std::string consent_error_message(std::string_view error);

}  // namespace corvane::google
