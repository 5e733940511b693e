// Feeds arbitrary bytes to the sign-in listener's request reader, as the
// bytes a browser's connections sent: a fresh listener per input, with its
// start page asked for first when the input's first byte is odd, then up to
// three requests separated by a NUL byte. Every request must get an answer
// or none (more bytes awaited), never a crash; an answer is an HTTP answer.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/google/sign_in_listener.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    corvane::google::SignInListener listener("fuzz-state-0123456789");
    if (data[0] & 1) {
        const std::string url = listener.start_url();
        const std::string path = url.substr(url.find('/', url.find("//") + 2));
        if (!listener.answer("GET " + path + " HTTP/1.1\r\n\r\n")) std::abort();
    }
    for (int i = 0; i < 3 && !input.empty(); ++i) {
        const std::size_t end = input.find('\0');
        const std::string_view request = input.substr(0, end);
        input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
        const auto answer = listener.answer(request);
        if (answer && !answer->starts_with("HTTP/1.1 ")) std::abort();
    }
    return 0;
}
