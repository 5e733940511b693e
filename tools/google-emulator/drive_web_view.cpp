// A read-only web view of the emulator's Drive at the folder addresses Drive
// itself uses (/drive/folders/ID), so a demo can show what was uploaded in a
// browser. Plain HTML without scripts; every name is escaped.
#include <algorithm>
#include <cstdio>
#include <set>

#include "emulator_impl.h"

namespace corvane::emulator {

namespace {

constexpr std::string_view FOLDER_PAGE_PREFIX = "/drive/folders/";
// A parent chain longer than this (or a loop made through the control API)
// is cut short in the page's trail.
constexpr int MAX_TRAIL = 32;

// Makes the id fit for a URL path only. Callers still have to escape the result for the HTML
// attribute.
std::string folder_href(const std::string& id) {
    return std::string(FOLDER_PAGE_PREFIX) + percent_encode(id);
}

// "5 bytes", "1.5 KB", "3 MB": powers of 1024, one decimal unless it is 0.
std::string size_text(std::uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    static constexpr const char* UNITS[] = {"KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes) / 1024.0;
    // Starts at KB because the value has already been divided once: 1536 bytes give 1.5 and "1.5
    // KB".
    std::size_t unit = 0;
    // 1023.96 KB would print as "1024.0 KB".
    while (value >= 1023.95 && unit + 1 < std::size(UNITS)) {
        // Moving on slightly early keeps the rounding in step with the unit: 1048575 bytes are
        // 1023.999 KB, become 0.999999 MB and print as "1 MB". At TB there is no larger unit, so
        // the number just grows.
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f", value);
    std::string number(text);
    // Drops a zero decimal, so "3.0" becomes "3".
    if (number.size() > 2 && number.compare(number.size() - 2, 2, ".0") == 0) {
        number.resize(number.size() - 2);
    }
    return number + " " + UNITS[unit];
}

// "2026-12-21 10:05:03 UTC" from Drive's "2026-12-21T10:05:03.250Z".
std::string time_text(const std::string& rfc3339) {
    // Cuts by fixed positions: 10 characters of date, the T at index 10, then 8 characters of
    // time. The milliseconds are dropped, and a text shorter than 11 characters would make substr
    // throw.
    return rfc3339.substr(0, 10) + " " + rfc3339.substr(11, 8) + " UTC";
}

constexpr std::string_view STYLE = R"(
body{font-family:system-ui,sans-serif;margin:0;color:#1f2933;background:#f5f7fa}
header{background:#1a73e8;color:#fff;padding:12px 24px;font-size:15px}
main{padding:16px 24px}
nav{font-size:14px;color:#52606d;margin-bottom:4px}
nav a{color:#1a73e8;text-decoration:none}
h1{font-size:22px;margin:4px 0 16px}
table{border-collapse:collapse;background:#fff;min-width:640px;box-shadow:0 1px 2px #0002}
th,td{text-align:left;padding:8px 16px;border-bottom:1px solid #e4e7eb;font-size:14px}
th{color:#52606d;font-weight:600}
td.size{text-align:right;white-space:nowrap}
td.modified{white-space:nowrap;color:#52606d}
tr.folder td.name a{color:#1f2933;font-weight:600;text-decoration:none}
p.note{color:#52606d;font-size:14px}
)";

// Escapes the title but inserts the body as it is, so callers must escape every name or id they
// put into the body.
std::string page(const std::string& title, const std::string& body) {
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" +
           html_escape(title) + "</title><style>" + std::string(STYLE) +
           "</style></head><body><header>Google Drive &middot; Google emulator (read "
           "only)</header><main>" +
           body + "</main></body></html>\n";
}

// Shared by the folder page and the 404 page so that both carry the same headers. The styles are
// inline, which is why the policy has to allow inline styles; no-store makes a reload show the
// current state.
void send_page(httplib::Response& res, int status, const std::string& html) {
    res.status = status;
    // Nothing on these pages runs or loads anything; a name cannot change that.
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; "
                   "form-action 'none'; frame-ancestors 'none'");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cache-Control", "no-store");
    res.set_content(html, "text/html; charset=UTF-8");
}

}  // namespace

void GoogleEmulator::Impl::folder_page(Exchange& ex, const std::string& raw_id) {
    // Reads off the request body before the lock is taken, so a slow client does not hold the
    // mutex.
    drain(ex);
    std::lock_guard lock(mutex);
    const std::string id = resolve(raw_id);
    // My Drive has no Item of its own. Once the 404 check below has passed, a null folder
    // therefore means the root.
    const Item* folder = id == ROOT_ID ? nullptr : find_item(id);
    if (id != ROOT_ID && (folder == nullptr || !folder->is_folder())) {
        return send_page(ex.res, 404,
                         page("Folder not found",
                              "<h1>Folder not found</h1><p class=\"note\">The emulator's Drive "
                              "has no folder with the id " +
                                  html_escape(raw_id) + ".</p>"));
    }
    // Kept unescaped; the heading escapes it below and page escapes it for the title.
    const std::string name = folder ? folder->name : "My Drive";

    // The trail up to My Drive, nearest folder last.
    std::vector<std::pair<std::string, std::string>> trail;  // id, name
    // Starts with the opened folder so that a loop back to it is noticed. If A and B are each
    // other's parent, opening A adds B to the trail and then stops at A.
    std::set<std::string> seen = {id};
    for (const Item* at = folder;
         at != nullptr && !at->parents.empty() && static_cast<int>(trail.size()) < MAX_TRAIL;) {
        // Only the first parent is followed, so an item with several parents still gets a single
        // trail.
        const std::string& parent = at->parents.front();
        if (!seen.insert(parent).second) break;
        if (parent == ROOT_ID) {
            trail.emplace_back(ROOT_ID, "My Drive");
            break;
        }
        at = find_item(parent);
        // A parent that cannot be found ends the loop and leaves a trail that does not reach My
        // Drive.
        if (at != nullptr) trail.emplace_back(at->id, at->name);
    }
    // The walk collected the nearest folder first, while the page shows the outermost first.
    std::reverse(trail.begin(), trail.end());

    // Points into items, which is valid only while the mutex is held; the page is therefore built
    // completely under the lock.
    std::vector<const Item*> children;
    for (const Item& item : items) {
        // Looks at all parents, so an item with two of them appears in both folders. Trashed items
        // are left out, although a trashed folder can itself be opened.
        if (!item.trashed &&
            std::find(item.parents.begin(), item.parents.end(), id) != item.parents.end()) {
            children.push_back(&item);
        }
    }
    std::sort(children.begin(), children.end(), [](const Item* a, const Item* b) {
        // Folders come before files, then names are ordered without regard to case. The exact name
        // breaks ties, so "Notes" and "notes" keep a fixed order.
        if (a->is_folder() != b->is_folder()) return a->is_folder();
        const std::string left = to_lower_ascii(a->name);
        const std::string right = to_lower_ascii(b->name);
        return left != right ? left < right : a->name < b->name;
    });

    std::string body = "<nav>";
    for (const auto& [trail_id, trail_name] : trail) {
        // Two encodings in this order: percent encoding for the URL, then HTML escaping for the
        // attribute that holds it.
        body += "<a href=\"" + html_escape(folder_href(trail_id)) + "\">" +
                html_escape(trail_name) + "</a> / ";
    }
    body += "</nav><h1>" + html_escape(name) + "</h1>";
    if (folder && folder->trashed) body += "<p class=\"note\">This folder is in the trash.</p>";
    if (children.empty()) {
        body += "<p class=\"note\">This folder is empty.</p>";
    } else {
        body +=
            "<table><thead><tr><th>Name</th><th>Type</th><th>Size</th><th>Last "
            "modified</th></tr></thead><tbody>";
        for (const Item* child : children) {
            const std::string modified = rfc3339_ms(child->modified_ms);
            if (child->is_folder()) {
                body += "<tr class=\"folder\"><td class=\"name\"><a href=\"" +
                        html_escape(folder_href(child->id)) + "\">" + html_escape(child->name) +
                        "</a></td><td class=\"type\">Folder</td><td class=\"size\">&mdash;</td>";
            } else {
                // Files are shown without a link. The data-bytes attribute keeps the exact size
                // beside the rounded text, for example 1536 next to "1.5 KB".
                body += "<tr class=\"file\"><td class=\"name\">" + html_escape(child->name) +
                        "</td><td class=\"type\">" + html_escape(child->mime_type) +
                        "</td><td class=\"size\" data-bytes=\"" + std::to_string(child->size) +
                        "\">" + size_text(child->size) + "</td>";
            }
            // The datetime attribute keeps the full timestamp, while the visible text stops at
            // seconds.
            body += "<td class=\"modified\"><time datetime=\"" + modified + "\">" +
                    time_text(modified) + "</time></td></tr>";
        }
        body += "</tbody></table>";
    }
    send_page(ex.res, 200, page(name + " - Google Drive (emulator)", body));
}

}  // namespace corvane::emulator
