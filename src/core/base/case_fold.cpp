/*
 * Folds and lower-cases UTF-8 text by a round trip through UTF-16, the form ICU's string mappings
 * work on. Each mapping converts its text in, runs one ICU call through map_case and converts the
 * result back. The two comparisons fold both sides afresh on each call and keep nothing between
 * calls. Text that is too long or an ICU failure ends in an exception, not in a partial result.
 */
#include "core/base/case_fold.h"

#include <unicode/stringoptions.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <climits>
#include <stdexcept>

namespace corvane {
namespace {

constexpr UChar32 REPLACEMENT_CHARACTER = 0xFFFD;

int32_t checked_length(std::size_t size) {
    // ICU takes lengths as int32_t, so the size is checked before the cast. to_utf8 passes its
    // threefold buffer through here too, which makes the limit on its input tighter: about 178
    // million UTF-16 units.
    if (size > static_cast<std::size_t>(INT32_MAX / 4)) {
        throw std::length_error("The text is too long to compare.");
    }
    return static_cast<int32_t>(size);
}

std::u16string to_utf16(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int32_t size = checked_length(utf8.size());
    // UTF-16 never needs more code units than UTF-8 has bytes.
    std::u16string wide(utf8.size(), u'\0');
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    // ASCII text fills the buffer exactly and leaves no room for a terminator. ICU reports that as
    // a warning, which U_FAILURE lets pass.
    u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &length, utf8.data(), size,
                         REPLACEMENT_CHARACTER, nullptr, &status);
    if (U_FAILURE(status)) throw std::runtime_error("The text could not be read as UTF-8.");
    wide.resize(static_cast<std::size_t>(length));
    return wide;
}

std::string to_utf8(const std::u16string& wide) {
    if (wide.empty()) return {};
    // Each UTF-16 code unit becomes at most 3 bytes (a surrogate pair: 4 for 2).
    std::string out(wide.size() * 3, '\0');
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), checked_length(out.size()), &length, wide.data(),
                       checked_length(wide.size()), REPLACEMENT_CHARACTER, nullptr, &status);
    if (U_FAILURE(status)) throw std::runtime_error("The text could not be written as UTF-8.");
    out.resize(static_cast<std::size_t>(length));
    return out;
}

// Runs an ICU case mapping, growing the buffer once when the result is longer.
template <typename Mapping>
std::u16string map_case(const std::u16string& wide, Mapping mapping) {
    // Ten units get a buffer of 10 + 5 + 4 = 19. The fixed 4 matters for short texts, where a
    // single unit may become three.
    std::u16string out(wide.size() + wide.size() / 2 + 4, u'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        const int32_t needed = mapping(out.data(), checked_length(out.size()), wide.data(),
                                       checked_length(wide.size()), &status);
        // On overflow ICU still returns the full length it needs, so the second attempt has a
        // buffer that fits.
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(needed), u'\0');
            continue;
        }
        if (U_FAILURE(status)) throw std::runtime_error("The text could not be case-mapped.");
        out.resize(static_cast<std::size_t>(needed));
        return out;
    }
    throw std::runtime_error("The text could not be case-mapped.");
}

}  // namespace

std::string case_fold(std::string_view utf8) {
    const std::u16string folded = map_case(
        to_utf16(utf8),
        [](UChar* dest, int32_t dest_size, const UChar* src, int32_t src_size, UErrorCode* status) {
            return u_strFoldCase(dest, dest_size, src, src_size, U_FOLD_CASE_DEFAULT, status);
        });
    return to_utf8(folded);
}

std::string lower_case(std::string_view utf8) {
    const std::u16string lowered = map_case(
        to_utf16(utf8),
        [](UChar* dest, int32_t dest_size, const UChar* src, int32_t src_size, UErrorCode* status) {
            return u_strToLower(dest, dest_size, src, src_size, "", status);
        });
    return to_utf8(lowered);
}

bool equal_case_folded(std::string_view a, std::string_view b) {
    // "Straße" and "STRASSE" are equal here, as both fold to "strasse".
    return case_fold(a) == case_fold(b);
}

bool less_case_folded(std::string_view a, std::string_view b) {
    // Bytes compare as unsigned values, so "z" sorts before "é", whatever a language's own
    // alphabet says.
    return case_fold(a) < case_fold(b);
}

}  // namespace corvane
