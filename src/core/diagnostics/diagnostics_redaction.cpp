#include <QRegularExpression>
#include <QString>
#include <array>
#include <string_view>
#include <vector>

#include "core/base/paths.h"
#include "core/base/regex_replace.h"
#include "core/diagnostics/diagnostics.h"

namespace corvane::diagnostics {
namespace {

using Options = QRegularExpression::PatternOptions;

// \s and \S must know every Unicode space: a no-break space between
// "Bearer" and its value must not shield the value.
constexpr auto UNICODE = QRegularExpression::UseUnicodePropertiesOption;
constexpr auto CASELESS = QRegularExpression::CaseInsensitiveOption;

// A Unicode \b finds no boundary between a letter such as "é" or "に" and an
// ASCII letter, so "x@example.comに" or "éC:\Users" would keep the address
// or path. Where a pattern's own characters are ASCII, its \b looks at ASCII
// word characters only.
constexpr std::string_view ASCII_BOUNDARY =
    "(?:(?<=[A-Za-z0-9_])(?![A-Za-z0-9_])|(?<![A-Za-z0-9_])(?=[A-Za-z0-9_]))";

enum class Boundary { Unicode, Ascii };

struct Rule {
    const char* pattern;
    Options options;
    const char* token;
    Boundary boundary;
    bool keep_phrase;  // the first group stays in front of the token
};

// Applied in this order; later rules see the tokens earlier ones wrote.
constexpr std::array<Rule, 8> RULES{{
    // Lower-case schemes only.
    {R"(https?://[^\s>]+)", UNICODE, "[redacted-url]", Boundary::Unicode, false},
    {R"(file:///?[^\s>]+)", UNICODE | CASELESS, "[redacted-local-path]", Boundary::Unicode, false},
    {R"(\b[A-Z0-9._%+-]+@[A-Z0-9.-]+\.[A-Z]{2,}\b)", UNICODE | CASELESS, "[redacted-email]",
     Boundary::Ascii, false},
    {R"(\bauthorization\s*[:=]\s*(?:bearer|basic|token)\s+\S+|\bbearer\s+[A-Z0-9._~+/=-]+)",
     UNICODE | CASELESS, "[redacted-credential]", Boundary::Ascii, false},
    // Spaces belong to the path: it runs to the line end or a stop character.
    {R"(\b[A-Z]:[\\/][^\r\n"<>|\[]*)", UNICODE | CASELESS, "[redacted-local-path]", Boundary::Ascii,
     false},
    {R"(\\\\[^\r\n"<>|\[]+)", UNICODE | CASELESS, "[redacted-network-path]", Boundary::Unicode,
     false},
    {R"(\b[A-Z0-9_-]*(?:token|secret|password|api[_ -]?key)[A-Z0-9_-]*\b\s*[:=]\s*(?:"[^"]*"|\S+))",
     UNICODE | CASELESS, "[redacted-secret]", Boundary::Ascii, false},
    // The activity lines that name an account, folder or file keep their
    // opening phrase only.
    {R"(\b(Added source folder for|Updated Drive mapping for|Removed source folder for|)"
     R"(Created Drive destination for|Destination selected for|Restored Google connection|)"
     R"(Google Drive disconnected for|Removed Google account|Google folder picker opened for|)"
     R"(Skipped temporary Office lock file)\b[^\r\n]*)",
     UNICODE | CASELESS | QRegularExpression::MultilineOption, "[redacted-activity-detail]",
     Boundary::Unicode, true},
}};

// Local paths on a POSIX system ("/home/jane/x.txt"): a slash that starts a
// word and is followed by a path character, then up to the same stop
// characters as a Windows path. Drive paths ("Clients/Acme") and dates have
// a word character before their slash and stay.
constexpr Rule POSIX_PATH_RULE{R"((?<![\w.~:/\\-])/(?=[^\s"<>|\[/])[^\r\n"<>|\[]*)", UNICODE,
                               "[redacted-local-path]", Boundary::Unicode, false};

struct CompiledRule {
    QRegularExpression expression;
    QString token;
    bool keep_phrase;
};

std::vector<CompiledRule> compile_rules() {
    std::vector<Rule> rules(RULES.begin(), RULES.end());
    if constexpr (paths::native_flavour() == paths::Flavour::Posix) {
        rules.insert(rules.begin() + 6, POSIX_PATH_RULE);  // beside the Windows and network paths
    }
    std::vector<CompiledRule> compiled;
    for (const Rule& rule : rules) {
        QString pattern = QString::fromUtf8(rule.pattern);
        if (rule.boundary == Boundary::Ascii) {
            pattern.replace(QLatin1String("\\b"),
                            QLatin1String(ASCII_BOUNDARY.data(),
                                          static_cast<qsizetype>(ASCII_BOUNDARY.size())));
        }
        QRegularExpression expression(pattern, rule.options);
        // Compiles now, once, so later matching from several threads only reads it.
        if (!expression.isValid()) {
            throw RedactionError("Corvane could not prepare the removal of personal details (" +
                                 expression.errorString().toStdString() + ").");
        }
        compiled.push_back({expression, QString::fromUtf8(rule.token), rule.keep_phrase});
    }
    return compiled;
}

const std::vector<CompiledRule>& rules() {
    static const std::vector<CompiledRule> compiled = compile_rules();
    return compiled;
}

}  // namespace

std::string redact_activity_text(std::string_view text) {
    QString redacted = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    try {
        for (const CompiledRule& rule : rules()) {
            redacted = replace_every_match(
                redacted, rule.expression, [&rule](const QRegularExpressionMatch& match) {
                    return rule.keep_phrase ? match.captured(1) + u' ' + rule.token : rule.token;
                });
        }
    } catch (const RegexError& error) {
        throw RedactionError(
            std::string("Corvane could not search the activity log for personal details, so it "
                        "wrote no support bundle. ") +
            error.what());
    }
    return redacted.toUtf8().toStdString();
}

}  // namespace corvane::diagnostics
