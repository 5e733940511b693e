/*
 * Measures and paints label text that may be wider than its label. Without word wrap the text is
 * elided at paint time, and the same paint updates the tooltip. With word wrap, QLabel does the
 * work as long as each word fits; otherwise a QTextLayout both measures and draws the lines. Those
 * two passes have to use the same font, wrap option and width, or the height given to the layout
 * would not match the lines drawn.
 */
#include "app/fitted_label.h"

#include <QPainter>
#include <QRegularExpression>
#include <QStyle>
#include <QTextLayout>
#include <algorithm>
#include <cmath>

#include "app/one_line_tooltip.h"

namespace corvane::app {
namespace {

QTextOption wrap_anywhere() {
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    return option;
}

}  // namespace

FittedLabel::FittedLabel(Qt::TextElideMode mode) : mode_(mode) {
    // The width checks measure the raw characters, which holds only if none of them are read as
    // markup.
    setTextFormat(Qt::PlainText);
}

QSize FittedLabel::minimumSizeHint() const {
    const QMargins margins = contentsMargins();
    // Room for a few characters and the ellipsis.
    const int width = fontMetrics().horizontalAdvance(QStringLiteral("MMMMM\u2026")) +
                      margins.left() + margins.right();
    const int height = wordWrap() ? heightForWidth(width)
                                  : fontMetrics().height() + margins.top() + margins.bottom();
    return {width, height};
}

bool FittedLabel::word_too_wide(int width) const {
    // Splits at runs of whitespace, so an empty text has no word that is too wide. A word exactly
    // as wide as the label still fits: at 100 pixels, 100 passes and 101 does not.
    static const QRegularExpression space(QStringLiteral("\\s+"));
    const QFontMetrics metrics = fontMetrics();
    for (const QString& word : text().split(space, Qt::SkipEmptyParts)) {
        if (metrics.horizontalAdvance(word) > width) {
            return true;
        }
    }
    return false;
}

int FittedLabel::wrapped_height(int width) const {
    QTextLayout layout(text(), font());
    layout.setTextOption(wrap_anywhere());
    layout.beginLayout();
    qreal height = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        line.setPosition(QPointF(0, height));
        height += line.height();
    }
    layout.endLayout();
    // Rounded up so the last line is not clipped: three lines of 15.5 make 46.5 and give 47.
    return static_cast<int>(std::ceil(height));
}

int FittedLabel::heightForWidth(int width) const {
    if (!wordWrap()) {
        return QLabel::heightForWidth(width);
    }
    const QMargins margins = contentsMargins();
    // Margins wider than the label would leave zero or less, so the text gets at least one pixel.
    const int inner = std::max(1, width - margins.left() - margins.right());
    if (!word_too_wide(inner)) {
        return QLabel::heightForWidth(width);
    }
    return wrapped_height(inner) + margins.top() + margins.bottom();
}

QString FittedLabel::shown_text() const {
    if (wordWrap()) {
        return text();
    }
    return fontMetrics().elidedText(text(), mode_, contentsRect().width());
}

void FittedLabel::paintEvent(QPaintEvent* event) {
    const QRect area = contentsRect();
    if (wordWrap()) {
        if (!word_too_wide(area.width())) {
            QLabel::paintEvent(event);
            return;
        }
        QPainter painter(this);
        painter.setPen(palette().color(foregroundRole()));
        QTextLayout layout(text(), font());
        layout.setTextOption(wrap_anywhere());
        layout.beginLayout();
        qreal y = 0;
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(area.width());
            line.setPosition(QPointF(0, y));
            y += line.height();
        }
        layout.endLayout();
        layout.draw(&painter, area.topLeft());
        return;
    }
    const QString shown = shown_text();
    // The tooltip follows what the last paint cut, which is what the user sees.
    const QString tip = shown == text() ? QString() : one_line_tooltip(text());
    // Set only on a change, so repeated paints do not send needless tooltip events.
    if (toolTip() != tip) {
        setToolTip(tip);
    }
    if (shown == text()) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter painter(this);
    // The cut text is drawn directly and not stored with setText, so text() stays whole and a
    // wider label can show more again.
    style()->drawItemText(&painter, area, QStyle::visualAlignment(layoutDirection(), alignment()),
                          palette(), isEnabled(), shown, foregroundRole());
}

}  // namespace corvane::app
