#pragma once

#include <QLabel>

namespace corvane::app {

// A label that takes the width its layout gives it and never asks for more,
// so a long name or path cannot widen the page. On one line it elides the
// text and shows the whole of it as its tooltip; with word wrap it breaks a
// word that is wider than the label (a path, a name without spaces) anywhere.
// text() stays the whole text.
class FittedLabel : public QLabel {
public:
    explicit FittedLabel(Qt::TextElideMode mode = Qt::ElideMiddle);

    QSize minimumSizeHint() const override;
    int heightForWidth(int width) const override;
    // The text as shown, which is cut where it is elided.
    QString shown_text() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // True when some word is wider than `width`, so QLabel's own word wrap
    // would let it run past the edge.
    bool word_too_wide(int width) const;
    int wrapped_height(int width) const;

    Qt::TextElideMode mode_;
};

}  // namespace corvane::app
