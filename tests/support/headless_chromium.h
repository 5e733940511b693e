#pragma once

// A real headless Chromium for the tests of the web pages the program serves
// (POSIX only).

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace corvane::testing {

// Debian's chromium, or "" when it is not installed.
std::string find_chromium();

// Headless Chromium on one address; it prints the page's document once the
// page has had its (virtual) time, and is killed with its children at the end.
class HeadlessChromium {
public:
    HeadlessChromium(std::string program, std::filesystem::path profile,
                     std::filesystem::path dom_file);
    ~HeadlessChromium();
    HeadlessChromium(const HeadlessChromium&) = delete;
    HeadlessChromium& operator=(const HeadlessChromium&) = delete;

    void open(const std::string& url);

    // The printed document once Chromium has ended by itself, "" after `limit`.
    std::string document(std::chrono::seconds limit);

private:
    std::string program_;
    std::filesystem::path profile_;
    std::filesystem::path dom_file_;
    pid_t pid_ = -1;
};

}  // namespace corvane::testing
