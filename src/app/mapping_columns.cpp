#include "app/mapping_columns.h"

#include <QRegularExpression>
#include <QStyle>
#include <QStyleOptionHeader>
#include <algorithm>

namespace corvane::app {

MappingHeader::MappingHeader() : QHeaderView(Qt::Horizontal) {
    // Qt passes the alignment on to the text drawing, which wraps with this flag.
    setDefaultAlignment(Qt::Alignment(Qt::AlignCenter) | Qt::Alignment(Qt::TextWordWrap));
    // The height follows the widths: once they have changed, the table
    // places its header again (its own update may have come first).
    connect(this, &QHeaderView::sectionResized, this, [this] {
        if (!height_update_pending_ && parentWidget() != nullptr) {
            height_update_pending_ = true;
            QMetaObject::invokeMethod(
                this,
                [this] {
                    height_update_pending_ = false;
                    QMetaObject::invokeMethod(parentWidget(), "updateGeometries");
                },
                Qt::QueuedConnection);
        }
    });
}

QFont MappingHeader::text_font() const {
    // The style sheet draws the sections in bold.
    QFont bold = font();
    bold.setBold(true);
    return bold;
}

QString MappingHeader::section_text(int logical_index) const {
    return model() != nullptr
               ? model()->headerData(logical_index, orientation(), Qt::DisplayRole).toString()
               : QString();
}

int MappingHeader::padding() const {
    if (count() == 0) {
        return 0;
    }
    const QSize single = QHeaderView::sectionSizeFromContents(0);
    return std::max(0,
                    single.width() - QFontMetrics(text_font()).horizontalAdvance(section_text(0)));
}

int MappingHeader::single_line_width(int logical_index) const {
    return QFontMetrics(text_font()).horizontalAdvance(section_text(logical_index)) + padding() + 2;
}

void MappingHeader::fit_words() {
    static const QRegularExpression space(QStringLiteral("\\s+"));
    const QFontMetrics metrics(text_font());
    int widest = 0;
    for (int i = 0; i < count(); ++i) {
        for (const QString& word : section_text(i).split(space, Qt::SkipEmptyParts)) {
            widest = std::max(widest, metrics.horizontalAdvance(word));
        }
    }
    setMinimumSectionSize(widest + padding() + 2);
}

int MappingHeader::contents_cap() const {
    // What is left once the stretched columns have their headers on one line,
    // shared by the columns sized to their contents.
    int stretched = 0;
    int sized = 0;
    for (int i = 0; i < count(); ++i) {
        if (sectionResizeMode(i) == QHeaderView::Stretch) {
            stretched += single_line_width(i);
        } else {
            ++sized;
        }
    }
    if (sized == 0) {
        return width();
    }
    return std::max(minimumSectionSize(), (width() - stretched) / sized);
}

QSize MappingHeader::sectionSizeFromContents(int logical_index) const {
    QSize size = QHeaderView::sectionSizeFromContents(logical_index);
    if (sectionResizeMode(logical_index) == QHeaderView::ResizeToContents) {
        size.setWidth(std::min(size.width(), contents_cap()));
    }
    return size;
}

QSize MappingHeader::sizeHint() const {
    QSize hint = QHeaderView::sizeHint();
    if (count() == 0) {
        return hint;
    }
    // One line's height plus the lines each text wraps onto at its width.
    const QFontMetrics metrics(text_font());
    const int one_line = QHeaderView::sectionSizeFromContents(0).height();
    int extra = 0;
    for (int i = 0; i < count(); ++i) {
        // The room for the text as the style draws it.
        QStyleOptionHeader option;
        initStyleOption(&option);
        option.section = i;
        option.text = section_text(i);
        option.rect = QRect(0, 0, sectionSize(i), one_line);
        const int room =
            std::max(1, style()->subElementRect(QStyle::SE_HeaderLabel, &option, this).width());
        const QRect wrapped =
            metrics.boundingRect(QRect(0, 0, room, 100000), Qt::TextWordWrap, section_text(i));
        extra = std::max(extra, wrapped.height() - metrics.height());
    }
    hint.setHeight(std::max(hint.height(), one_line + extra));
    return hint;
}

MappingCellDelegate::MappingCellDelegate(const MappingHeader* header, QObject* parent)
    : QStyledItemDelegate(parent), header_(header) {}

QSize MappingCellDelegate::sizeHint(const QStyleOptionViewItem& option,
                                    const QModelIndex& index) const {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    if (header_->sectionResizeMode(index.column()) == QHeaderView::ResizeToContents) {
        size.setWidth(std::min(size.width(), header_->contents_cap()));
    }
    return size;
}

}  // namespace corvane::app
