#include "app/one_line_tooltip.h"

namespace corvane::app {

QString one_line_tooltip(const QString& text) {
    if (text.isEmpty()) {
        return {};  // no tooltip at all rather than an empty box
    }
    return QStringLiteral("<p style='white-space:pre'>") + text.toHtmlEscaped() +
           QStringLiteral("</p>");
}

}  // namespace corvane::app
