#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace corvane::testing {

// The starts that the launcher tests' stand-in program recorded, each as its
// lines (parent pid, working folder, arguments); "---" opens a start.
inline std::vector<std::vector<std::string>> read_starts(const std::filesystem::path& file) {
    std::vector<std::vector<std::string>> starts;
    std::ifstream in(file, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (line == "---") {
            starts.emplace_back();
        } else if (!starts.empty()) {
            starts.back().push_back(line);
        }
    }
    return starts;
}

}  // namespace corvane::testing
