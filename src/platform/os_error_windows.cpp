/*
 * Turns Windows error codes into SystemError exceptions and converts text between UTF-8 and
 * UTF-16. An error code goes through windows_error_text(), whose UTF-16 system text passes through
 * narrow() before make_system_error() builds the sentence. widen() decodes by hand and throws on
 * malformed bytes, while narrow() accepts unpaired surrogates. The two must agree on the
 * three-byte surrogate form, or a file name holding one would not survive the round trip.
 */
#include <climits>
#include <cstdint>

#include "platform/os_error.h"

namespace corvane::platform::detail {

std::string windows_error_text(DWORD code) {
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text, so the address of the pointer is passed
    // in place of a buffer and LocalFree() must release it. IGNORE_INSERTS leaves placeholders
    // such as %1 as they are, since no arguments are supplied for them.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (length == 0 || buffer == nullptr) {
        return "error " + std::to_string(code);
    }
    std::string text = narrow(std::wstring_view(buffer, length));
    LocalFree(buffer);
    return text;
}

void throw_windows_error(const std::string& action, DWORD code) {
    throw make_system_error(action, windows_error_text(code));
}

// Reads the thread's last error, so call it before any other API call, clean-up included, can
// overwrite that code.
void throw_last_windows_error(const std::string& action) {
    throw_windows_error(action, GetLastError());
}

namespace {

bool continuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

[[noreturn]] void throw_not_utf8() {
    throw SystemError("The text is not valid UTF-8.");
}

}  // namespace

// UTF-8, and also a lone surrogate in its three-byte form, which narrow()
// makes of a name that holds one: such a name still names its file.
std::wstring widen(std::string_view utf8) {
    if (utf8.size() > static_cast<std::size_t>(INT_MAX)) {
        throw SystemError("The text is too long to be passed to Windows.");
    }
    std::wstring wide;
    // Enough for the whole result: sequences of one to three bytes give one unit and those of four
    // bytes give two.
    wide.reserve(utf8.size());
    const auto* bytes = reinterpret_cast<const unsigned char*>(utf8.data());
    const std::size_t size = utf8.size();
    for (std::size_t i = 0; i < size;) {
        const unsigned char lead = bytes[i];
        std::uint32_t code = 0;
        std::size_t length = 0;
        if (lead < 0x80) {
            code = lead;
            // Lead bytes 80 to BF are continuations, C0 and C1 could only start overlong forms,
            // and F5 upwards would pass U+10FFFF, so these end in the last branch.
            length = 1;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            code = lead & 0x1Fu;
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            code = lead & 0x0Fu;
            length = 3;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            code = lead & 0x07u;
            length = 4;
        } else {
            throw_not_utf8();
        }
        // A sequence cut off by the end of the text is refused here, before the loop below would
        // read past it.
        if (i + length > size) throw_not_utf8();
        for (std::size_t k = 1; k < length; ++k) {
            if (!continuation(bytes[i + k])) throw_not_utf8();
            // Each continuation byte adds six bits: E2 82 AC starts as 2, becomes 0x82 and ends as
            // 0x20AC.
            code = (code << 6) | (bytes[i + k] & 0x3Fu);
        }
        // No overlong forms and nothing past U+10FFFF; surrogates may pass.
        if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF))) {
            // For example, E0 80 80 decodes to 0 in three bytes, and F4 90 80 80 decodes to
            // 0x110000.
            throw_not_utf8();
        }
        if (code >= 0x10000) {
            // UTF-16 splits the 20 bits left after the subtraction: U+1F600 leaves 0xF600, which
            // gives the pair D83D DE00.
            code -= 0x10000;
            wide.push_back(static_cast<wchar_t>(0xD800 + (code >> 10)));
            wide.push_back(static_cast<wchar_t>(0xDC00 + (code & 0x3FF)));
        } else {
            wide.push_back(static_cast<wchar_t>(code));
        }
        i += length;
    }
    return wide;
}

// UTF-8; a lone surrogate (NTFS names may hold one) keeps its three-byte
// form, which is not valid UTF-8 but turns back into the same name.
std::string narrow(std::wstring_view wide) {
    if (wide.size() > static_cast<std::size_t>(INT_MAX)) {
        throw SystemError("The text is too long to be read from Windows.");
    }
    std::string utf8;
    utf8.reserve(wide.size());
    for (std::size_t i = 0; i < wide.size(); ++i) {
        std::uint32_t code = static_cast<std::uint16_t>(wide[i]);
        // Only a high surrogate directly followed by a low one is combined: D83D DE00 gives
        // 0x1F600. Otherwise the unit goes on alone, also when it is the last one.
        if (code >= 0xD800 && code <= 0xDBFF && i + 1 < wide.size()) {
            const std::uint32_t low = static_cast<std::uint16_t>(wide[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                // The low half is used up, so the loop must not encode it again.
                ++i;
            }
        }
        if (code < 0x80) {
            utf8.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            utf8.push_back(static_cast<char>(0xC0 | (code >> 6)));
            utf8.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            // A lone surrogate lands here too: D800 becomes ED A0 80, which widen() accepts.
            utf8.push_back(static_cast<char>(0xE0 | (code >> 12)));
            utf8.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            utf8.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            utf8.push_back(static_cast<char>(0xF0 | (code >> 18)));
            utf8.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            utf8.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            utf8.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }
    return utf8;
}

}  // namespace corvane::platform::detail
