#include <pthread.h>

#include <string>

#include "platform/thread_name.h"

namespace corvane::platform {

void set_current_thread_name(std::string_view name) {
    // The kernel refuses names of 16 bytes or more instead of cutting them.
    constexpr std::size_t LIMIT = 15;
    const std::string text(name.substr(0, LIMIT));
    pthread_setname_np(pthread_self(), text.c_str());
}

}  // namespace corvane::platform
