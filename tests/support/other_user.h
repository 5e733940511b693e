#pragma once

// A second local user for the tests that show another user's programs are
// kept out (POSIX only; making a user needs root).

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace corvane::testing {

// A user made for one test with useradd and removed with userdel.
class TemporaryUser {
public:
    TemporaryUser();
    ~TemporaryUser();
    TemporaryUser(const TemporaryUser&) = delete;
    TemporaryUser& operator=(const TemporaryUser&) = delete;

    // "" when the user exists, else why there is none (for GTEST_SKIP).
    const std::string& unavailable() const { return unavailable_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }

private:
    std::string name_;
    std::string unavailable_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

// Runs `work` in a child process that has become `user` (no supplementary
// groups) and returns the text it returned; "<child failed>" when the child
// could not change user or ended otherwise.
std::string run_as(const TemporaryUser& user, const std::function<std::string()>& work);

// One request on a new connection to 127.0.0.1:`port`: everything the server
// sent until it closed ("" for a connection closed or reset unanswered).
std::string exchange(int port, const std::string& request);

// An attacker that read an address: sends each request again and again, on
// new connections, for `duration` or until the server is gone. Every answer
// that was not empty, joined ("" when none was answered).
std::string keep_trying(int port, const std::vector<std::string>& requests,
                        std::chrono::milliseconds duration);

}  // namespace corvane::testing
