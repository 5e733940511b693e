#include "core/base/regex_replace.h"

namespace corvane {

QString replace_every_match(
    const QString& text, const QRegularExpression& pattern,
    const std::function<QString(const QRegularExpressionMatch&)>& replacement,
    std::stop_token stop) {
    if (!pattern.isValid()) {
        throw RegexError("The pattern \"" + pattern.pattern().toStdString() +
                         "\" is not valid: " + pattern.errorString().toStdString() + ".");
    }
    QString out;
    qsizetype copied = 0;  // text before this offset is already in `out`
    qsizetype offset = 0;  // where the next search starts
    // The subject's UTF-16 is checked on the first search only; it does not change.
    QRegularExpression::MatchOptions options = QRegularExpression::NoMatchOption;
    while (offset <= text.size()) {
        if (stop.stop_requested()) {
            throw std::runtime_error("The search was stopped before the end of the text.");
        }
        const QRegularExpressionMatch match =
            pattern.match(text, offset, QRegularExpression::NormalMatch, options);
        options = QRegularExpression::DontCheckSubjectStringMatchOption;
        if (!match.isValid()) {
            throw RegexError("The search for \"" + pattern.pattern().toStdString() +
                             "\" stopped before the end of the text.");
        }
        if (!match.hasMatch()) break;
        const qsizetype start = match.capturedStart();
        const qsizetype end = match.capturedEnd();
        out += QStringView(text).mid(copied, start - copied);
        out += replacement(match);
        copied = end;
        if (end > start) {
            offset = end;
        } else {
            // An empty match: step over one whole character so the search moves on.
            offset = end + (end + 1 < text.size() && text.at(end).isHighSurrogate() &&
                                    text.at(end + 1).isLowSurrogate()
                                ? 2
                                : 1);
        }
    }
    out += QStringView(text).mid(copied);
    return out;
}

}  // namespace corvane
