#include "platform/command_line.h"

namespace corvane::platform {
namespace {

bool is_separator(char c) {
    return c == ' ' || c == '\t';
}

// Reads one argument starting at `pos` with the rules of the Windows shell's
// command-line parser (the one CommandLineToArgvW applies after the program
// name): 2n backslashes + quote give n backslashes and toggle quoting, 2n+1
// give n backslashes and a literal quote; inside quotes a doubled quote gives
// a literal quote and ends the quoted part ("a""b" reads as a"b).
// `quoted_at_end` tells whether a quote was left open.
std::string read_argument(std::string_view text, std::size_t& pos, bool& quoted_at_end) {
    std::string argument;
    std::size_t backslashes = 0;
    int quotes = 0;  // 1 while inside a quoted part
    while (pos < text.size()) {
        const char c = text[pos];
        if (is_separator(c) && quotes == 0) break;
        if (c == '\\') {
            argument += c;
            ++backslashes;
            ++pos;
        } else if (c == '"') {
            if (backslashes % 2 == 0) {
                argument.resize(argument.size() - backslashes / 2);
                ++quotes;
            } else {
                argument.resize(argument.size() - backslashes / 2 - 1);
                argument += '"';
            }
            backslashes = 0;
            ++pos;
            while (pos < text.size() && text[pos] == '"') {
                if (++quotes == 3) {
                    argument += '"';
                    quotes = 0;
                }
                ++pos;
            }
            if (quotes == 2) quotes = 0;
        } else {
            argument += c;
            backslashes = 0;
            ++pos;
        }
    }
    quoted_at_end = quotes != 0;
    return argument;
}

}  // namespace

std::string join_command_line(const std::vector<std::string>& arguments) {
    std::string line;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const std::string& argument = arguments[index];
        if (index > 0) line += ' ';
        const bool quote = argument.empty() || argument.find_first_of(" \t") != std::string::npos;
        if (quote) line += '"';
        std::size_t backslashes = 0;
        for (const char c : argument) {
            if (c == '\\') {
                ++backslashes;
            } else if (c == '"') {
                line.append(backslashes * 2, '\\');
                line += "\\\"";
                backslashes = 0;
            } else {
                line.append(backslashes, '\\');
                backslashes = 0;
                line += c;
            }
        }
        // Trailing backslashes stand before the closing quote, if any.
        line.append(quote ? backslashes * 2 : backslashes, '\\');
        if (quote) line += '"';
    }
    return line;
}

std::vector<std::string> split_command_line(std::string_view command_line) {
    std::vector<std::string> arguments;
    std::size_t pos = 0;
    while (true) {
        while (pos < command_line.size() && is_separator(command_line[pos])) ++pos;
        if (pos >= command_line.size()) break;
        bool open = false;
        arguments.push_back(read_argument(command_line, pos, open));
    }
    return arguments;
}

bool has_unclosed_quote(std::string_view command_line) {
    std::size_t pos = 0;
    while (true) {
        while (pos < command_line.size() && is_separator(command_line[pos])) ++pos;
        if (pos >= command_line.size()) return false;
        bool open = false;
        read_argument(command_line, pos, open);
        // An open quote swallows the rest of the line.
        if (open) return true;
    }
}

}  // namespace corvane::platform
