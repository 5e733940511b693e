/*
 * Builds the status line and its shorter tooltip from one set of counters, so both show the same
 * numbers. The stored part of the current file is first moved from the bytes left to the bytes
 * uploaded; the counts, sizes and file name are then turned into text by the helpers here and by
 * grouped_count.
 */
#include "app/progress_line.h"

#include <algorithm>
#include <cstdio>

#include "app/notification_rules.h"
#include "core/base/utf8_text.h"

namespace corvane::app {

namespace {

std::string files_text(std::int64_t count) {
    return count == 1 ? "1 file" : grouped_count(count) + " files";
}

// At most `limit` characters of a name, the cut marked.
std::string cut_name(const std::string& name, std::size_t limit) {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a UTF-8 character, so only first bytes are counted
        // and a cut never splits a character.
        if ((static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) continue;
        // Reached only when a further character follows, so a name of exactly `limit` characters
        // stays whole.
        if (characters == limit) return name.substr(0, i) + "\u2026";
        ++characters;
    }
    return name;
}

}  // namespace

std::string byte_size_text(std::int64_t bytes) {
    if (bytes < 0) bytes = 0;
    if (bytes < 1024) return bytes == 1 ? "1 byte" : std::to_string(bytes) + " bytes";
    const char* units[] = {"KB", "MB", "GB", "TB", "PB"};
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    // 1023.95 KB would print as "1024.0 KB": the next unit takes it.
    while (value >= 1023.95 && unit + 1 < std::size(units)) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    // From 9.95 on, one decimal would round to "10.0": 10188 bytes give "9.9 KB", 10189 give "10
    // KB".
    if (value < 9.95) {
        std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    } else {
        std::snprintf(text, sizeof text, "%.0f %s", value, units[unit]);
    }
    return text;
}

ProgressLine progress_line(const ProgressInputs& in) {
    // The stored part of the current file counts as uploaded, not as left.
    const std::int64_t stored =
        in.current ? static_cast<std::int64_t>(std::min(in.current->stored, in.current->total)) : 0;
    const std::int64_t uploaded_bytes = in.bytes_uploaded + stored;
    // The floor keeps a stored part larger than the queue's known bytes from giving a negative
    // rest.
    const std::int64_t left_bytes = std::max<std::int64_t>(0, in.bytes_left - stored);
    // Files queued by an earlier version have no size: the bytes are then a floor.
    const std::string left_size =
        (in.unsized_left > 0 ? "at least " : "") + byte_size_text(left_bytes);

    ProgressLine out;
    out.line = "This run: " + files_text(in.files_uploaded) + " uploaded (" +
               byte_size_text(uploaded_bytes) + ") | ";
    out.tooltip = grouped_count(in.files_uploaded) + " uploaded, ";
    if (in.files_left == 0) {
        out.line += "nothing left to upload";
        out.tooltip += "none left";
    } else {
        out.line += grouped_count(in.files_left) + " left (" + left_size + ")";
        out.tooltip += grouped_count(in.files_left) + " left (" + left_size + ")";
    }
    // A total of zero would divide by zero below, so such a file is not shown.
    if (in.current && in.current->total > 0) {
        // Rounds down, so 999 of 1000 bytes is still 99%; the cap holds if more than the total is
        // stored.
        const auto percent = static_cast<int>(
            std::min<std::uint64_t>(100, in.current->stored * 100 / in.current->total));
        // Done before the cut, since cut_name tells characters apart by their UTF-8 bytes.
        const std::string name = with_invalid_utf8_replaced(in.current->name);
        out.line += " | " + cut_name(name, 60) + ": " + std::to_string(percent) + "%";
        out.tooltip += ", " + cut_name(name, 20) + " " + std::to_string(percent) + "%";
    }
    return out;
}

}  // namespace corvane::app
