#pragma once

#include <QRegularExpression>
#include <QString>
#include <functional>
#include <stdexcept>
#include <stop_token>

namespace corvane {

// A pattern that could not be compiled, or a match the engine gave up on
// (match limit, out of memory). The text was then not fully searched.
class RegexError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Replaces every non-overlapping match of `pattern` in `text`, from left to
// right, by what `replacement` gives for it; each search starts where the
// previous match ended, so look-behinds such as \b still see the original
// text. Throws RegexError instead of returning a text that was only partly
// searched. A requested stop ends the search between two matches with a
// std::runtime_error that is not a RegexError.
QString replace_every_match(
    const QString& text, const QRegularExpression& pattern,
    const std::function<QString(const QRegularExpressionMatch&)>& replacement,
    std::stop_token stop = {});

}  // namespace corvane
