/*
 * Checks thread naming by reading the name back from the system.
 */
#include "platform/thread_name.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <thread>

namespace corvane::platform {
namespace {

std::string name_in_new_thread(const std::string& name) {
    std::string seen;
    // A thread of its own keeps the test runner's name unchanged, and join makes seen complete
    // before it is returned. "monitoring-start" has 16 bytes and so loses one.
    std::thread([&] {
        set_current_thread_name(name);
        char buffer[64] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        seen = buffer;
    }).join();
    return seen;
}

TEST(ThreadName, NamesTheCallingThreadAndCutsAtTheSystemLimit) {
    EXPECT_EQ(name_in_new_thread("sync-worker"), "sync-worker");
    // Refused whole by the kernel when longer than 15 bytes; cut instead.
    EXPECT_EQ(name_in_new_thread("monitoring-start"), "monitoring-star");
    EXPECT_EQ(name_in_new_thread(""), "");
}

}  // namespace
}  // namespace corvane::platform
