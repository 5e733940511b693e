// Test tool of the Windows product check: writes a file the way the program
// keeps its secrets (the data protection of the current Windows user), so a
// check can seed a saved sign-in that only the Windows code path can read.
//   protect_file <plain file> <protected file>
// The file is written whole or not at all; failures end with 1 and a line on
// standard error.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "platform/data_protection.h"

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        std::fputs("usage: protect_file <plain file> <protected file>\n", stderr);
        return 2;
    }
    try {
        std::ifstream in(argv[1], std::ios::binary);
        if (!in) throw std::runtime_error("the plain file cannot be opened");
        const std::string plain{std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>()};
        if (in.bad()) throw std::runtime_error("the plain file cannot be read");
        const std::string data = corvane::platform::protect_data(plain);
        const std::filesystem::path target = argv[2];
        std::filesystem::path temporary = target;
        temporary += L".tmp";
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out.write(data.data(), static_cast<std::streamsize>(data.size()));
            out.close();
            if (!out) throw std::runtime_error("the protected file cannot be written");
        }
        std::filesystem::rename(temporary, target);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "protect_file: %s\n", error.what());
        return 1;
    }
}
