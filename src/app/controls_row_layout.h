#pragma once

#include <QLayout>
#include <QList>

namespace corvane::app {

// A row of one leading item on the left and the rest on the right, with the
// free space between them, like a box layout with a stretch after the first
// item. The trailing items are at least `preferred_width` wide where the row
// has room. When it has not, they first give up that width down to their
// contents, then move to lines of their own below the leading one (still on
// the right), so no item is squeezed below its contents or pushed out of view.
class ControlsRowLayout : public QLayout {
public:
    explicit ControlsRowLayout(int preferred_width, QWidget* parent = nullptr);
    ~ControlsRowLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;

    Qt::Orientations expandingDirections() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    void setGeometry(const QRect& rect) override;

private:
    int preferred_width(QLayoutItem* item) const;
    int horizontal_spacing() const;
    int vertical_spacing() const;
    int arrange(const QRect& rect, bool apply) const;

    int preferred_width_ = 0;
    QList<QLayoutItem*> items_;
};

}  // namespace corvane::app
