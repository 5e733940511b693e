#pragma once

// A plain TCP connection to a local server, for requests an HTTP client
// will not send (half requests, silence, bad lengths); POSIX and Windows.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::testing {

class RawConnection {
public:
    // Connects to 127.0.0.1:`port`; a receive waits at most `receive_wait`
    // (no test waits forever on a silent server).
    explicit RawConnection(int port, std::chrono::seconds receive_wait = std::chrono::seconds(5));
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return socket_ != NO_SOCKET; }
    void set_receive_timeout(std::chrono::seconds wait);
    // True when every byte was sent.
    bool send(std::string_view text);
    // Everything until the server closes; ends with "TIMEOUT" when it stays silent.
    std::string receive_all();
    // True while the server has neither answered nor closed, without waiting.
    bool open_and_unanswered();

private:
    static constexpr std::intptr_t NO_SOCKET = -1;
    std::intptr_t socket_ = NO_SOCKET;
};

}  // namespace corvane::testing
