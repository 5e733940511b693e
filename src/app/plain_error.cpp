/*
 * Looks for fixed fragments in a failure text and gives back the wording of the first one found.
 * The order of the table decides between several matches: "HTTP 403: rate limit exceeded" gets the
 * slow-down wording, because "rate limit" stands before "http 403". A text without a match comes
 * back unchanged, and an empty one stays empty.
 */
#include "app/plain_error.h"

#include <array>
#include <string_view>

#include "core/base/case_fold.h"

namespace corvane::app {

namespace {

// Both views point at string literals, which live as long as the program, so the table can be
// constexpr and owns no text.
struct Rule {
    std::string_view contains;  // lower case
    std::string_view says;
};

// The first rule whose text the failure contains wins, so the narrower come first.
constexpr std::array RULES = {
    Rule{"storage quota", "Your Google Drive is full. Free space in Drive; the file is retried."},
    Rule{"storagequotaexceeded",
         "Your Google Drive is full. Free space in Drive; the file is retried."},
    Rule{"rate limit", "Google Drive asked to slow down. The file is retried shortly."},
    Rule{"http 429", "Google Drive asked to slow down. The file is retried shortly."},
    Rule{"sign-in", "The Google sign-in is no longer valid. Use Reconnect selected."},
    Rule{"not connected", "The Google account is not connected. Use Reconnect selected."},
    Rule{"http 401", "The Google sign-in is no longer valid. Use Reconnect selected."},
    Rule{"http 403", "Google Drive refused the upload (no permission for the folder)."},
    Rule{"http 404", "The Drive folder was not found. It may have been deleted."},
    Rule{"http 5", "Google Drive had a problem on its side. The file is retried."},
    Rule{"moved or deleted", "The file was moved or deleted before it could be uploaded."},
    Rule{"changed while it was being uploaded",
         "The file changed during the upload. It is sent again once it stays the same."},
    Rule{"cannot be read", "The file could not be read. It may be open in another program."},
    Rule{"could not be read", "The file could not be read. It may be open in another program."},
    Rule{"timed out", "The connection to Google Drive timed out. The file is retried."},
    Rule{"connection to", "There is no connection to Google Drive. The file is retried."},
};

}  // namespace

std::string plain_error(const std::string& error) {
    if (error.empty()) return {};
    // Only the search uses this copy; the fallback below returns the error with its own capitals.
    const std::string lower = lower_case(error);
    for (const auto& rule : RULES) {
        // A plain substring search, so "http 5" covers both "HTTP 500" and "HTTP 503".
        if (lower.find(rule.contains) != std::string::npos) return std::string(rule.says);
    }
    return error;
}

}  // namespace corvane::app
