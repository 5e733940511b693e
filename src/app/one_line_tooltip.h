#pragma once

#include <QString>

namespace corvane::app {

// A tooltip that shows `text` literally and on one line. Qt wraps rich-text
// tooltips (breaking paths after "/") and ignores Qt::WhiteSpaceNoWrap for
// them, so the text goes escaped into a paragraph that keeps white space as is.
QString one_line_tooltip(const QString& text);

}  // namespace corvane::app
