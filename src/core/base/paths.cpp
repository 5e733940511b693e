/*
 * Takes paths apart, compares them and puts them back together purely as text, without asking the
 * file system. parse splits a path into prefix, root flag and segments, and nearly everything else
 * works on that result; join writes it back with the flavour's separator. Equality and containment
 * compare the parts of case-folded paths on Windows, while comparison_form gives a string with
 * ".." resolved. Slash-separated Drive paths go through a splitter of their own.
 */
#include "core/base/paths.h"

#include <algorithm>
#include <vector>

#include "core/base/case_fold.h"

namespace corvane::paths {
namespace {

// A path taken apart: the prefix before the first segment ("C:", "\\server\share",
// or empty), whether the path starts at a root, and its segments.
struct Parsed {
    std::string prefix;
    // Kept apart from the prefix because "C:foo" has a drive but no root, while "C:\foo" has both.
    bool rooted = false;
    std::vector<std::string> segments;
};

bool is_separator(char c, Flavour flavour) {
    // Outside the Windows flavour a backslash is an ordinary character of a name.
    return c == '/' || (flavour == Flavour::Windows && c == '\\');
}

bool is_ascii_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Splits `text` at separators, dropping empty and "." segments.
void split_segments(std::string_view text, Flavour flavour, std::vector<std::string>& out) {
    std::size_t start = 0;
    // The bound includes the end of the text, where the piece is empty and gets dropped. The step
    // to end + 1 then ends the loop.
    while (start <= text.size()) {
        std::size_t end = start;
        while (end < text.size() && !is_separator(text[end], flavour)) ++end;
        std::string_view piece = text.substr(start, end - start);
        if (!piece.empty() && piece != ".") out.emplace_back(piece);
        start = end + 1;
    }
}

Parsed parse(std::string_view path, Flavour flavour) {
    Parsed parsed;
    std::size_t pos = 0;
    if (flavour == Flavour::Windows) {
        const bool two_leading =
            path.size() >= 2 && is_separator(path[0], flavour) && is_separator(path[1], flavour);
        // Exactly two leading separators make a UNC path. With three or more, the path is merely
        // rooted and has no prefix.
        if (two_leading && !(path.size() >= 3 && is_separator(path[2], flavour))) {
            // UNC: \\server\share is the root of everything below it. Device
            // paths (\\?\C:\..., \\.\pipe) read the same way with "?" or "."
            // as the server.
            std::size_t i = 2;
            std::size_t server_end = i;
            while (server_end < path.size() && !is_separator(path[server_end], flavour))
                ++server_end;
            // The prefix is rebuilt with backslashes, so "//server/share/a" and "\\server\share\a"
            // parse alike.
            std::string prefix = "\\\\";
            prefix += path.substr(i, server_end - i);
            i = server_end;
            while (i < path.size() && is_separator(path[i], flavour)) ++i;
            std::size_t share_end = i;
            while (share_end < path.size() && !is_separator(path[share_end], flavour)) ++share_end;
            // A server without a share keeps the prefix "\\server" alone.
            if (share_end > i) {
                prefix += '\\';
                prefix += path.substr(i, share_end - i);
            }
            parsed.prefix = std::move(prefix);
            parsed.rooted = true;
            pos = share_end;
        } else {
            if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') {
                parsed.prefix = std::string(path.substr(0, 2));
                pos = 2;
            }
            // `pos` stays on the separator; split_segments drops the empty piece in front of it.
            if (pos < path.size() && is_separator(path[pos], flavour)) parsed.rooted = true;
        }
    } else if (!path.empty() && path[0] == '/') {
        parsed.rooted = true;
    }
    split_segments(path.substr(pos), flavour, parsed.segments);
    return parsed;
}

bool is_unc(const Parsed& parsed) {
    // A drive prefix starts with a letter, so a leading backslash is enough to tell the two apart.
    return parsed.prefix.size() >= 2 && parsed.prefix[0] == '\\';
}

std::string join(const Parsed& parsed, Flavour flavour) {
    const char sep = separator(flavour);
    std::string out = parsed.prefix;
    if (is_unc(parsed)) {
        // The share of a UNC path is a root like a drive's and keeps its separator.
        if (parsed.segments.empty()) out += sep;
        for (const auto& segment : parsed.segments) {
            out += sep;
            out += segment;
        }
        return out;
    }
    // Without a root no separator follows the drive, so "C:foo" is not turned into "C:\foo".
    if (parsed.rooted) out += sep;
    for (std::size_t i = 0; i < parsed.segments.size(); ++i) {
        if (i > 0) out += sep;
        out += parsed.segments[i];
    }
    // Happens only without prefix, root and segments, so an empty path and "." both come out as
    // ".".
    if (out.empty()) return std::string(1, '.');
    return out;
}

// Removes each ".." with the segment before it; a ".." at a root has nothing
// above it and goes away, a leading one of a relative path stays.
void resolve_parents(Parsed& parsed) {
    std::vector<std::string> kept;
    for (auto& segment : parsed.segments) {
        if (segment == "..") {
            // A kept ".." cannot be cancelled by the next one: "../../a" stays whole, while
            // "a/b/../c" becomes "a/c".
            if (!kept.empty() && kept.back() != "..") {
                kept.pop_back();
                continue;
            }
            if (parsed.rooted) continue;
        }
        kept.push_back(std::move(segment));
    }
    parsed.segments = std::move(kept);
}

// The form in which two paths are compared for equality and containment.
Parsed equality_form(std::string_view path, Flavour flavour) {
    // Only case and separators are evened out here. ".." segments stay, so "a/../b" and "b" count
    // as different paths.
    if (flavour == Flavour::Windows) return parse(case_fold(path), flavour);
    return parse(path, flavour);
}

}  // namespace

std::string normal_form(std::string_view path, Flavour flavour) {
    return join(parse(path, flavour), flavour);
}

std::string comparison_form(std::string_view path, Flavour flavour) {
    Parsed parsed = parse(path, flavour);
    // Works on the text alone: where a segment is a symbolic link, the real parent may be another
    // folder.
    resolve_parents(parsed);
    std::string out = join(parsed, flavour);
    // Lower-casing keeps "ß", whereas the folding in equality_form turns it into "ss". Two paths
    // may therefore be equal for same_path and still differ in this form.
    if (flavour == Flavour::Windows) out = lower_case(out);
    return out;
}

bool same_path(std::string_view a, std::string_view b, Flavour flavour) {
    const Parsed pa = equality_form(a, flavour);
    const Parsed pb = equality_form(b, flavour);
    return pa.prefix == pb.prefix && pa.rooted == pb.rooted && pa.segments == pb.segments;
}

bool contains(std::string_view folder, std::string_view path, Flavour flavour) {
    const Parsed pf = equality_form(folder, flavour);
    const Parsed pp = equality_form(path, flavour);
    if (pf.prefix != pp.prefix || pf.rooted != pp.rooted) return false;
    // Equal lengths pass, so a folder contains itself.
    if (pf.segments.size() > pp.segments.size()) return false;
    for (std::size_t i = 0; i < pf.segments.size(); ++i) {
        // Whole segments are compared, so "/a/b" does not contain "/a/bc".
        if (pf.segments[i] != pp.segments[i]) return false;
    }
    return true;
}

int depth(std::string_view path, Flavour flavour) {
    const Parsed parsed = parse(path, flavour);
    const bool has_root = parsed.rooted || !parsed.prefix.empty();
    // A drive or share counts as one level together with its root: "C:\a\b" has depth 3, "a/b" has
    // 2.
    return static_cast<int>(parsed.segments.size()) + (has_root ? 1 : 0);
}

std::vector<std::string> segments(std::string_view path, Flavour flavour) {
    return parse(path, flavour).segments;
}

// The views point into the caller's text, which must outlive them. Both slashes separate whatever
// the platform, and "." segments are kept, unlike in split_segments.
std::vector<std::string_view> drive_path_segments(std::string_view drive_path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < drive_path.size()) {
        // Without a further separator the search returns npos, which min brings down to the end of
        // the text.
        const std::size_t end = std::min(drive_path.find_first_of("/\\", start), drive_path.size());
        if (end > start) out.push_back(drive_path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string last_segment(std::string_view path, Flavour flavour) {
    const Parsed parsed = parse(path, flavour);
    // A bare root such as "C:\" has no last segment. A trailing separator makes no difference:
    // "a/b/" gives "b".
    if (parsed.segments.empty()) return {};
    return parsed.segments.back();
}

}  // namespace corvane::paths
