// Feeds arbitrary bytes to the loopback servers' request reader and the
// sign-in listener's answers, as the bytes a browser's connections sent: a
// fresh listener per input, with its start page asked for first when the
// input's first byte is odd, then up to three requests separated by a NUL
// byte. Every request must be read as more bytes awaited, refused or whole,
// never a crash; every answer is an HTTP answer.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/google/sign_in_listener.h"
#include "core/net/loopback_http.h"

namespace {

using corvane::net::RequestReading;

const corvane::net::LoopbackLimits limits{};

void answer_or_abort(corvane::google::SignInListener& listener, std::string_view request) {
    const RequestReading reading = corvane::net::read_request(request, limits);
    std::string bytes;
    switch (reading.state) {
        case RequestReading::State::NeedMore:
        case RequestReading::State::Head:
            return;
        case RequestReading::State::Refused:
            if (reading.status < 400 || reading.status > 599) std::abort();
            bytes = corvane::net::answer_bytes(corvane::net::error_answer(reading.status));
            break;
        case RequestReading::State::Complete:
            if (!reading.request.path.starts_with('/')) std::abort();
            bytes = corvane::net::answer_bytes(listener.answer(reading.request));
            break;
    }
    if (!bytes.starts_with("HTTP/1.1 ")) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    corvane::google::SignInListener listener("fuzz-state-0123456789");
    if (data[0] & 1) {
        const std::string url = listener.start_url();
        const std::string path = url.substr(url.find('/', url.find("//") + 2));
        answer_or_abort(listener, "GET " + path + " HTTP/1.1\r\n\r\n");
    }
    for (int i = 0; i < 3 && !input.empty(); ++i) {
        const std::size_t end = input.find('\0');
        const std::string_view request = input.substr(0, end);
        input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
        answer_or_abort(listener, request);
    }
    return 0;
}
