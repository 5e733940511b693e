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
constexpr auto UNICODE_CLASSES = QRegularExpression::UseUnicodePropertiesOption;
constexpr auto CASELESS = QRegularExpression::CaseInsensitiveOption;

// A Unicode \b finds no boundary between a letter such as "é" or "に" and an
// ASCII letter, so "x@example.comに" or "éC:\Users" would keep the address
// or path. Where a pattern's own characters are ASCII, its \b looks at ASCII
// word characters only.
constexpr std::string_view ASCII_BOUNDARY =
    "(?:(?<=[A-Za-z0-9_])(?![A-Za-z0-9_])|(?<![A-Za-z0-9_])(?=[A-Za-z0-9_]))";

enum class Boundary { Unicode, Ascii };
enum class Systems { All, Posix };

struct Rule {
    const char* pattern;
    Options options;
    const char* token;
    Boundary boundary;
    bool keep_phrase;  // the first group stays in front of the token
    Systems systems = Systems::All;
};

// How the patterns stay linear in the length of a line, whatever it holds:
// - A run of characters (a name, an address) is only tried from its first
//   character, "(?<![class])", or from where the previous match ended, "\G".
//   Trying it again from every later character would read the run once per
//   character: quadratic on a long run such as "a.a.a.a...".
// - A run whose end decides the match is possessive ("++") or atomic
//   ("(?>...)"), so a failed end is not retried at every shorter length.
// - Other runs are bounded ("{0,31}") or only begin at a fixed text.
// None of them reaches past a line end: white space inside a match is
// [^\S\r\n], and every run excludes \r and \n.
//
// Applied in this order; later rules see the tokens earlier ones wrote.
// Rules are only ever added: each one removes more, none takes back what
// another removes.
constexpr std::array<Rule, 19> RULES{{
    // Web addresses, lower-case schemes only.
    {R"(https?://[^\s>]+)", UNICODE_CLASSES, "[redacted-url]", Boundary::Unicode, false},
    {R"(file:///?[^\s>]+)", UNICODE_CLASSES | CASELESS, "[redacted-local-path]", Boundary::Unicode,
     false},
    // Any other scheme in any letter case ("HTTPS://", "smb://", "ftp://bob:pw@host").
    {R"([A-Z][A-Z0-9+.-]{0,31}://[^\s>]+)", UNICODE_CLASSES | CASELESS, "[redacted-url]",
     Boundary::Unicode, false},
    // E-mail addresses in ASCII. The leading punctuation of a run is skipped
    // (\K) as a word boundary would skip it.
    {R"((?:(?<![A-Z0-9._%+-])|\G)[._%+-]*+\K\b[A-Z0-9._%+-]++@[A-Z0-9.-]+\.[A-Z]{2,}+\b)",
     UNICODE_CLASSES | CASELESS, "[redacted-email]", Boundary::Ascii, false},
    // Any other name@host: letters beyond ASCII, a quoted name, a host
    // without a dot ("localhost") or an address literal ("[10.0.0.1]").
    // A quoted name and an address literal are bounded (64 characters, as
    // a name may be): each quote or bracket would otherwise be read to the
    // line end.
    {R"((?:(?:(?<![\p{L}\p{M}\p{N}._%+-])|\G)[\p{L}\p{M}\p{N}._%+-]++|)"
     R"("(?:[^"\\\r\n]|\\[^\r\n]){0,64}+"))"
     R"(@(?:\[[^\[\]\s"<>]{1,64}+\]|[\p{L}\p{M}\p{N}-]++(?:\.[\p{L}\p{M}\p{N}-]++)*+))",
     UNICODE_CLASSES | CASELESS, "[redacted-email]", Boundary::Unicode, false},
    {R"(\bauthorization[^\S\r\n]*[:=][^\S\r\n]*(?:bearer|basic|token)[^\S\r\n]+\S+|)"
     R"(\bbearer[^\S\r\n]+[A-Z0-9._~+/=-]+)",
     UNICODE_CLASSES | CASELESS, "[redacted-credential]", Boundary::Ascii, false},
    // "Bearer: value".
    {R"(\bbearer[^\S\r\n]*[:=][^\S\r\n]*[A-Z0-9._~+/=-]+)", UNICODE_CLASSES | CASELESS,
     "[redacted-credential]", Boundary::Ascii, false},
    // Google's credentials by their shape, wherever they stand: access
    // tokens, refresh tokens, sign-in codes, client secrets, API keys, and
    // signed tokens (three base64url parts, the first an encoded JSON object).
    {R"((?<![A-Za-z0-9_-])(?:ya29\.[A-Za-z0-9._~+/=-]+|1//0[A-Za-z0-9_-]+|)"
     R"(4/0[A-Za-z0-9_-]{10,}|GOCSPX-[A-Za-z0-9_-]+|AIza[A-Za-z0-9_-]{20,}|)"
     R"(eyJ[A-Za-z0-9_-]{8,}+\.[A-Za-z0-9_-]++\.[A-Za-z0-9_-]*+))",
     UNICODE_CLASSES, "[redacted-credential]", Boundary::Unicode, false},
    // Spaces belong to a path: it runs to the line end or a stop character.
    {R"(\b[A-Z]:[\\/][^\r\n"<>|\[]*)", UNICODE_CLASSES | CASELESS, "[redacted-local-path]",
     Boundary::Ascii, false},
    // A drive letter right after a word ("xC:\Users", "_D:\data"). With a
    // forward slash only when no letter stands before it, so "error:/home"
    // is left to the rule of paths after a colon.
    {R"((?:(?<![A-Z])[A-Z]:[\\/]|[A-Z]:\\)[^\r\n"<>|\[]*)", UNICODE_CLASSES | CASELESS,
     "[redacted-local-path]", Boundary::Unicode, false},
    {R"(\\\\[^\r\n"<>|\[]+)", UNICODE_CLASSES | CASELESS, "[redacted-network-path]",
     Boundary::Unicode, false},
    // "//server/share/...".
    {R"((?<![\w.~:/\\-])//(?=[^\s"<>|\[/])[^\r\n"<>|\[]*)", UNICODE_CLASSES,
     "[redacted-network-path]", Boundary::Unicode, false},
    // Local paths on a POSIX system ("/home/jane/x.txt"): a slash that starts a
    // word and is followed by a path character, then up to the same stop
    // characters as a Windows path. Drive paths ("Clients/Acme") and dates have
    // a word character before their slash and stay.
    {R"((?<![\w.~:/\\-])/(?=[^\s"<>|\[/])[^\r\n"<>|\[]*)", UNICODE_CLASSES, "[redacted-local-path]",
     Boundary::Unicode, false, Systems::Posix},
    // A path right after a colon ("error:/home/jane/x").
    {R"((?<=:)/(?=[^\s"<>|\[/])[^\r\n"<>|\[]*)", UNICODE_CLASSES, "[redacted-local-path]",
     Boundary::Unicode, false},
    // Paths from the home folder or the working folder: "~/x", "~jane/x",
    // "./x", "../x", and the same with backslashes.
    {R"((?<![\w.~:/\\-])(?:~[\w.-]*+|\.\.?)[\\/](?=[^\s"<>|\[])[^\r\n"<>|\[]*)", UNICODE_CLASSES,
     "[redacted-local-path]", Boundary::Unicode, false},
    // A secret name and a single-quoted value ("password = 'a b c'"), which
    // the next rule would cut at its first space.
    {R"((?:(?<![A-Z0-9_-])|\G)-*+\K\b)"
     R"((?>[A-Z0-9_-]*(?:token|secret|password|api[_ -]?key)[A-Z0-9_-]*))"
     R"(\b[^\S\r\n]*[:=][^\S\r\n]*'(?:[^'\\\r\n]|\\[^\r\n])*+')",
     UNICODE_CLASSES | CASELESS, "[redacted-secret]", Boundary::Ascii, false},
    // A name that holds token, secret, password or api key, then ":" or "=",
    // then a quoted text or a run of non-space characters. Only "-" can lead
    // the name's run without being part of the word.
    {R"((?:(?<![A-Z0-9_-])|\G)-*+\K\b)"
     R"((?>[A-Z0-9_-]*(?:token|secret|password|api[_ -]?key)[A-Z0-9_-]*))"
     R"(\b[^\S\r\n]*[:=][^\S\r\n]*(?:"[^"\r\n]*"|\S+))",
     UNICODE_CLASSES | CASELESS, "[redacted-secret]", Boundary::Ascii, false},
    // The same name between quotes, as JSON and dictionaries write it:
    // {"access_token": "..."}, 'refresh_token': '...'.
    {R"(["'](?>[A-Z0-9_-]*(?:token|secret|password|api[_ -]?key)[A-Z0-9_-]*)["'])"
     R"([^\S\r\n]*[:=][^\S\r\n]*)"
     R"((?:"(?:[^"\\\r\n]|\\[^\r\n])*+"|'(?:[^'\\\r\n]|\\[^\r\n])*+'|[^\s,;}\]]+))",
     UNICODE_CLASSES | CASELESS, "[redacted-secret]", Boundary::Unicode, false},
    // The activity lines that name an account, folder or file keep their
    // opening phrase only.
    {R"(\b(Added source folder for|Updated Drive mapping for|Removed source folder for|)"
     R"(Created Drive destination for|Destination selected for|Restored Google connection|)"
     R"(Google Drive disconnected for|Removed Google account|Google folder picker opened for|)"
     R"(Skipped temporary Office lock file)\b[^\r\n]*)",
     UNICODE_CLASSES | CASELESS | QRegularExpression::MultilineOption, "[redacted-activity-detail]",
     Boundary::Unicode, true},
}};

struct CompiledRule {
    QRegularExpression expression;
    QString token;
    bool keep_phrase;
};

std::vector<CompiledRule> compile_rules() {
    std::vector<CompiledRule> compiled;
    for (const Rule& rule : RULES) {
        if (rule.systems == Systems::Posix && paths::native_flavour() != paths::Flavour::Posix) {
            continue;
        }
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

std::string redact_activity_text(std::string_view text, std::stop_token stop) {
    QString redacted = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    try {
        for (const CompiledRule& rule : rules()) {
            redacted = replace_every_match(
                redacted, rule.expression,
                [&rule](const QRegularExpressionMatch& match) {
                    return rule.keep_phrase ? match.captured(1) + u' ' + rule.token : rule.token;
                },
                stop);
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
