/*
 * Builds and parses Exec values in two layers that must be undone in reverse order. Writing quotes
 * each argument, joins them with spaces and then escapes the whole line; reading unescapes the
 * line first and then splits it into arguments.
 */
#include "platform/desktop_entry.h"

namespace corvane::platform {
namespace {

// Characters that make an Exec argument need quotes.
constexpr std::string_view RESERVED = " \t\n\"'\\><~|&;$*?#()`";

}  // namespace

// Only the first and last characters become \s when they are spaces: " a b " turns into "\sa b\s".
std::string escape_desktop_value(std::string_view text) {
    std::string value;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (c) {
            case '\\':
                value += "\\\\";
                break;
            case '\n':
                value += "\\n";
                break;
            case '\t':
                value += "\\t";
                break;
            case '\r':
                value += "\\r";
                break;
            case ' ':
                // Readers may strip spaces at either end of a value.
                value += i == 0 || i + 1 == text.size() ? "\\s" : " ";
                break;
            default:
                value += c;
        }
    }
    return value;
}

std::string unescape_desktop_value(std::string_view value) {
    std::string text;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        // A backslash at the very end has no partner and is kept as it is.
        if (c != '\\' || i + 1 == value.size()) {
            text += c;
            continue;
        }
        const char next = value[i + 1];
        switch (next) {
            case 's':
                text += ' ';
                break;
            case 'n':
                text += '\n';
                break;
            case 't':
                text += '\t';
                break;
            case 'r':
                text += '\r';
                break;
            case '\\':
                text += '\\';
                break;
            default:
                // Not a string escape: left for the Exec quoting (\" \$ \`).
                text += c;
                text += next;
        }
        // Steps over the second character of the pair, so an escaped backslash followed by n stays
        // a backslash and an n.
        ++i;
    }
    return text;
}

std::string desktop_exec_value(const std::vector<std::string>& arguments) {
    std::string line;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const std::string& argument = arguments[index];
        if (index > 0) line += ' ';
        // An empty argument needs quotes too, or it would vanish between the separating spaces.
        const bool quote =
            argument.empty() || argument.find_first_of(RESERVED) != std::string_view::npos;
        if (quote) line += '"';
        for (const char c : argument) {
            if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) line += '\\';
            // Doubled with or without quotes, since a single per cent sign starts a field code.
            if (c == '%') line += '%';
            line += c;
        }
        if (quote) line += '"';
    }
    // The second layer doubles the backslashes of the first: the argument a"b is quoted as "a\"b"
    // and stored as "a\\"b".
    return escape_desktop_value(line);
}

std::optional<std::vector<std::string>> desktop_exec_arguments(std::string_view value) {
    const std::string line = unescape_desktop_value(value);
    std::vector<std::string> arguments;
    std::size_t i = 0;
    while (true) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size()) break;
        std::string argument;
        // Quotes may open and close inside an argument: a"b c"d is read as the single argument ab
        // cd.
        bool quoted = false;
        for (; i < line.size(); ++i) {
            const char c = line[i];
            if (!quoted && (c == ' ' || c == '\t')) break;
            if (c == '"') {
                quoted = !quoted;
            } else if (c == '\\' && quoted) {
                // A backslash with nothing after it inside quotes makes the value malformed.
                if (i + 1 == line.size()) return std::nullopt;
                argument += line[++i];
            } else if (c == '%' && i + 1 < line.size() && line[i + 1] == '%') {
                argument += '%';
                ++i;
            } else {
                argument += c;
            }
        }
        if (quoted) return std::nullopt;
        // Reached for "" as well, which gives an empty argument; a blank value gives an empty
        // list, not nullopt.
        arguments.push_back(std::move(argument));
    }
    return arguments;
}

}  // namespace corvane::platform
