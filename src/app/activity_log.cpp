/*
 * Turns messages and exceptions into log entries and appends them to a file that is rotated by
 * size. Error texts are built without a timestamp and can be passed on as the message of an entry,
 * which adds the time and applies the cap. The writing step takes a finished entry, rotates the
 * old file first, and converts line ends only for the file. Nothing is kept in memory between
 * calls; the size is read from disk each time.
 */
#include "app/activity_log.h"

#include <cstdio>
#include <typeinfo>

#include "core/base/iso_time.h"
#include "platform/private_files.h"
#include "platform/utf8_path.h"

#if defined(__GNUG__)
#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#endif

namespace corvane::app {
namespace {

#ifdef _WIN32
constexpr const char* LINE_END = "\r\n";
#else
constexpr const char* LINE_END = "\n";
#endif

// Text made only of white space gives an empty string, which is what makes error_entry_text fall
// back to the type name.
std::string trimmed(const std::string& text) {
    const char* space = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(space);
    if (first == std::string::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

// Names the dynamic type, since typeid looks through the reference to the thrown class. The
// demangled buffer comes from malloc, hence std::free; if demangling fails, the raw name is used.
std::string type_name(const std::exception& error) {
    const char* raw = typeid(error).name();
#if defined(__GNUG__)
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(raw, nullptr, nullptr, &status), std::free);
    if (status == 0 && demangled) {
        return demangled.get();
    }
#endif
    return raw;
}

}  // namespace

std::string activity_timestamp() {
    return format_local_now("%Y-%m-%d %H:%M:%S");
}

// If a three-byte character starts at byte 1999, the cut moves back from 2000 to 1999 and a
// message of 2500 bytes reports 501 more. The note comes on top of the cap, so the result can be
// longer than the limit.
std::string capped_activity_message(const std::string& message) {
    if (message.size() <= MAX_ACTIVITY_MESSAGE_BYTES) return message;
    // Back to the start of a UTF-8 sequence, so the cut never splits a character.
    std::size_t cut = MAX_ACTIVITY_MESSAGE_BYTES;
    while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
    return message.substr(0, cut) + "… (" + std::to_string(message.size() - cut) +
           " more bytes not logged)";
}

std::string make_activity_entry(const std::string& timestamp, const std::string& message) {
    return "[" + timestamp + "] " + capped_activity_message(message);
}

std::string error_entry_text(const std::string& context, const std::exception& error) {
    std::string detail = trimmed(error.what());
    if (detail.empty()) {
        detail = type_name(error);
    }
    return "ERROR | " + context + ": " + detail;
}

std::string unknown_error_entry_text(const std::string& context) {
    return "ERROR | " + context + ": unknown error";
}

// With "\r\n" as line end, "a\nb" and "a\r\nb" both become "a\r\nb\r\n". A "\r" without "\n" after
// it is kept, and an entry that already ends in a line break gets a second one.
std::string activity_log_text(const std::string& entry, std::string_view line_end) {
    std::string text;
    text.reserve(entry.size() + line_end.size());
    for (std::size_t i = 0; i < entry.size(); ++i) {
        if (entry[i] == '\r' && i + 1 < entry.size() && entry[i + 1] == '\n') {
            continue;  // the "\n" that follows writes the line end
        }
        if (entry[i] == '\n') {
            text += line_end;
        } else {
            text += entry[i];
        }
    }
    text += line_end;
    return text;
}

void write_activity_log(const std::filesystem::path& log_path,
                        const std::filesystem::path& previous_path,
                        const std::string& entry) noexcept {
    try {
        std::error_code error;
        platform::create_private_folder(platform::path_to_utf8(log_path.parent_path()));
        // A missing log sets the error code, which skips the rotation and leads straight to the
        // append.
        const auto size = std::filesystem::file_size(log_path, error);
        if (!error && size > ACTIVITY_LOG_ROTATE_BYTES) {
            std::filesystem::remove(previous_path, error);
            // Overwrites any error left by the removal, so only the rename decides. If it fails,
            // the entry is dropped and the oversized log does not grow further.
            std::filesystem::rename(log_path, previous_path, error);
            if (error) {
                return;
            }
        }
        // Opened once, without following a link, private from creation; one
        // kind of line end in the file, also inside multi-line entries.
        platform::append_private_file(platform::path_to_utf8(log_path),
                                      activity_log_text(entry, LINE_END));
    } catch (...) {
        // Nothing about the log file may reach the caller.
    }
}

}  // namespace corvane::app
