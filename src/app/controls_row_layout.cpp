/*
 * Lays out a row with its first visible item on the left and the others flush right. They share
 * one line while they fit, if need be by shrinking towards the width of their contents; otherwise
 * the first item gets a line of its own and the rest wrap below it. One routine does the
 * calculation for both measuring and placing, so the height Qt is told for a width matches the
 * placement made at that width. The layout owns its items until they are taken out.
 */
#include "app/controls_row_layout.h"

#include <QStyle>
#include <QWidget>
#include <algorithm>
#include <numeric>
#include <vector>

namespace corvane::app {
namespace {

// The width an item's contents need.
int contents_width(QLayoutItem* item) {
    return item->sizeHint().width();
}

}  // namespace

ControlsRowLayout::ControlsRowLayout(int preferred_width, QWidget* parent)
    : QLayout(parent), preferred_width_(preferred_width) {
    setContentsMargins(0, 0, 0, 0);
}

// takeAt returns null once the list is empty, which ends the loop. QLayout does not delete the
// items itself, so a subclass has to.
ControlsRowLayout::~ControlsRowLayout() {
    while (QLayoutItem* item = takeAt(0)) {
        delete item;
    }
}

void ControlsRowLayout::addItem(QLayoutItem* item) {
    items_.append(item);
}

int ControlsRowLayout::count() const {
    return static_cast<int>(items_.size());
}

QLayoutItem* ControlsRowLayout::itemAt(int index) const {
    // Qt walks a layout by raising the index until it gets null, so an index out of range must be
    // answered, not asserted.
    return index >= 0 && index < items_.size() ? items_.at(index) : nullptr;
}

QLayoutItem* ControlsRowLayout::takeAt(int index) {
    // The caller owns the item returned.
    return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}

Qt::Orientations ControlsRowLayout::expandingDirections() const {
    return Qt::Horizontal;
}

bool ControlsRowLayout::hasHeightForWidth() const {
    return true;
}

int ControlsRowLayout::heightForWidth(int width) const {
    // The height of 0 is harmless, because arrange uses only the position and width of the
    // rectangle.
    return arrange(QRect(0, 0, width, 0), false);
}

// A negative spacing() means that no single value applies, so the style is asked for this
// direction; without a parent widget the gap is 6.
int ControlsRowLayout::horizontal_spacing() const {
    if (spacing() >= 0) {
        return spacing();
    }
    const QWidget* parent = parentWidget();
    return parent != nullptr ? parent->style()->pixelMetric(QStyle::PM_LayoutHorizontalSpacing) : 6;
}

int ControlsRowLayout::vertical_spacing() const {
    if (spacing() >= 0) {
        return spacing();
    }
    const QWidget* parent = parentWidget();
    return parent != nullptr ? parent->style()->pixelMetric(QStyle::PM_LayoutVerticalSpacing) : 6;
}

// The contents win over both limits. With a preferred width of 150 and a maximum of 120, contents
// of 90 give 120, while contents of 200 give 200.
int ControlsRowLayout::preferred_width(QLayoutItem* item) const {
    const int contents = contents_width(item);
    return std::max(contents, std::min(preferred_width_, item->maximumSize().width()));
}

QSize ControlsRowLayout::sizeHint() const {
    int width = 0;
    int height = 0;
    int shown = 0;
    for (QLayoutItem* item : items_) {
        if (item->isEmpty()) {
            continue;
        }
        width += item == items_.front() ? item->sizeHint().width() : preferred_width(item);
        height = std::max(height, item->sizeHint().height());
        ++shown;
    }
    // One gap fewer than items shown; the max keeps a row without visible items from getting a
    // negative width.
    width += std::max(0, shown - 1) * horizontal_spacing();
    const QMargins margins = contentsMargins();
    return QSize(width + margins.left() + margins.right(),
                 height + margins.top() + margins.bottom());
}

QSize ControlsRowLayout::minimumSize() const {
    // The widest single item, each on a line of its own.
    int width = 0;
    int height = 0;
    for (QLayoutItem* item : items_) {
        if (item->isEmpty()) {
            continue;
        }
        width = std::max(width, contents_width(item));
        height = std::max(height, item->sizeHint().height());
    }
    const QMargins margins = contentsMargins();
    return QSize(width + margins.left() + margins.right(),
                 height + margins.top() + margins.bottom());
}

void ControlsRowLayout::setGeometry(const QRect& rect) {
    // The base class stores the rectangle that geometry() returns; it moves no items.
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

// Computes the whole arrangement and returns the height it takes; items are moved only when apply
// is true.
int ControlsRowLayout::arrange(const QRect& rect, bool apply) const {
    const QRect area = rect.marginsRemoved(contentsMargins());
    const int gap = horizontal_spacing();
    // Empty items, such as hidden widgets, take up neither room nor a gap, and the first one left
    // becomes the leading item.
    std::vector<QLayoutItem*> shown;
    for (QLayoutItem* item : items_) {
        if (!item->isEmpty()) {
            shown.push_back(item);
        }
    }
    if (shown.empty()) {
        return 0;
    }
    QLayoutItem* leading = shown.front();
    const std::vector<QLayoutItem*> trailing(shown.begin() + 1, shown.end());

    // Preferred widths first; when they do not fit on one line, shrunk
    // towards the widths the contents need.
    std::vector<int> widths;
    for (QLayoutItem* item : trailing) {
        widths.push_back(preferred_width(item));
    }
    // Counts one gap for each trailing item, since each has one on its left, the first towards the
    // leading item.
    const auto total = [&] {
        return std::accumulate(widths.begin(), widths.end(), 0) +
               static_cast<int>(widths.size()) * gap;
    };
    const int leading_width = std::min(leading->sizeHint().width(), area.width());
    // The pixels missing on one line. An area of 400, a leading item of 100, two trailing ones of
    // 150 and gaps of 6 give 100 + 312 - 400 = 12.
    const int deficit = leading_width + total() - area.width();
    bool one_line = deficit <= 0;
    if (!one_line) {
        // Each trailing item gives up the same share of its width beyond
        // its contents, no more than the line needs.
        std::vector<int> slack;
        for (std::size_t i = 0; i < trailing.size(); ++i) {
            slack.push_back(std::max(0, widths[i] - contents_width(trailing[i])));
        }
        const int total_slack = std::accumulate(slack.begin(), slack.end(), 0);
        one_line = deficit <= total_slack;
        const int cut_total = std::min(deficit, total_slack);
        int cut_left = cut_total;
        for (std::size_t i = 0; i < trailing.size() && total_slack > 0; ++i) {
            // Rounds down, in 64 bits so that the product cannot overflow. With slack of 50 and 30
            // and 12 to cut, the shares are 7 and 4, which leaves 1.
            const int cut =
                static_cast<int>(static_cast<long long>(slack[i]) * cut_total / total_slack);
            widths[i] -= cut;
            slack[i] -= cut;
            cut_left -= cut;
        }
        // The rounding remainder, a pixel at a time.
        for (std::size_t i = 0; cut_left > 0 && i < trailing.size(); ++i) {
            if (slack[i] > 0) {
                --widths[i];
                --cut_left;
            }
        }
    }
    if (!one_line) {
        // On lines of their own they have room again: the preferred widths,
        // so a short text (Exit app) does not become a narrow button.
        widths.clear();
        for (QLayoutItem* item : trailing) {
            widths.push_back(preferred_width(item));
        }
    }

    // The tallest visible item sets the height of every line, also when the row wraps.
    int line_height = leading->sizeHint().height();
    for (QLayoutItem* item : trailing) {
        line_height = std::max(line_height, item->sizeHint().height());
    }
    const auto place = [&](QLayoutItem* item, int x, int y, int width, int height) {
        if (apply) {
            // Items that may grow take the line's height, as in a box layout.
            const int item_height = std::min(height, item->maximumSize().height());
            // Centres an item that cannot grow: in a line of 40, a maximum height of 24 puts it 8
            // pixels down.
            const int item_y = y + (height - item_height) / 2;
            item->setGeometry(QRect(x, item_y, width, item_height));
        }
    };

    if (one_line) {
        place(leading, area.left(), area.top(), leading_width, line_height);
        // QRect::right() is the last pixel inside, so the edge is one further. Placing from the
        // right leaves spare room between the leading item and the others.
        int x = area.right() + 1;
        for (std::size_t i = trailing.size(); i-- > 0;) {
            x -= widths[i];
            place(trailing[i], x, area.top(), widths[i], line_height);
            x -= gap;
        }
        return line_height + contentsMargins().top() + contentsMargins().bottom();
    }

    // The leading item alone on the first line; the others fill lines from
    // the right, wrapping where a line is full.
    place(leading, area.left(), area.top(), leading_width, line_height);
    int y = area.top() + line_height + vertical_spacing();
    std::size_t start = 0;
    while (start < trailing.size()) {
        std::size_t end = start;
        int used = 0;
        while (end < trailing.size()) {
            const int next = used + (end > start ? gap : 0) + std::min(widths[end], area.width());
            // The first item of a line is always accepted, at most as wide as the area, so the
            // outer loop advances. In an area of 200 with gaps of 6, three items of 90 make a line
            // of two, 186 wide, and a line of one.
            if (end > start && next > area.width()) {
                break;
            }
            used = next;
            ++end;
        }
        // Starting at the edge less the used width keeps the line flush right while its items stay
        // in order from left to right.
        int x = area.right() + 1 - used;
        for (std::size_t i = start; i < end; ++i) {
            const int width = std::min(widths[i], area.width());
            place(trailing[i], x, y, width, line_height);
            x += width + gap;
        }
        y += line_height + vertical_spacing();
        start = end;
    }
    // y has moved one spacing past the last line, so that is taken off again. Three lines of 30
    // with a spacing of 6 leave y 108 below the top, and the result is 102 plus margins.
    return y - vertical_spacing() - area.top() + contentsMargins().top() +
           contentsMargins().bottom();
}

}  // namespace corvane::app
