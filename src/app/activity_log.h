#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::app {

// The current log is rotated once it has grown past this many bytes.
inline constexpr std::uintmax_t ACTIVITY_LOG_ROTATE_BYTES = 1000000;

// The local wall-clock time as "%Y-%m-%d %H:%M:%S".
std::string activity_timestamp();

// A message longer than this is cut: an entry is one line of the window and
// of the log, however much text an error or a server sent.
inline constexpr std::size_t MAX_ACTIVITY_MESSAGE_BYTES = 2000;

// The message, or its first MAX_ACTIVITY_MESSAGE_BYTES (never in the middle
// of a character) and a note of how much was left out.
std::string capped_activity_message(const std::string& message);

// "[{timestamp}] {message}", the message capped.
std::string make_activity_entry(const std::string& timestamp, const std::string& message);

// "ERROR | {context}: {detail}", the detail being the error's trimmed message,
// or the name of its type when the message is empty.
std::string error_entry_text(const std::string& context, const std::exception& error);

// The same for an error that is not a std::exception.
std::string unknown_error_entry_text(const std::string& context);

// The entry as the log file holds it: every line break of the entry, and the
// end of the entry, written as `line_end`.
std::string activity_log_text(const std::string& entry, std::string_view line_end);

// Rotates the log to `previous_path` (replacing that file) when it is larger
// than the limit, then appends the entry and a line end. File-system errors
// are swallowed: the log is best effort.
void write_activity_log(const std::filesystem::path& log_path,
                        const std::filesystem::path& previous_path,
                        const std::string& entry) noexcept;

}  // namespace corvane::app
