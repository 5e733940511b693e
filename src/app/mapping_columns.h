#pragma once

#include <QHeaderView>
#include <QStyledItemDelegate>

namespace corvane::app {

// The mapping table's header. Its sections are never narrower than their
// longest word, and a header text wider than its section wraps onto more
// lines (the header grows taller) instead of being cut at both ends. Columns
// sized to their contents give up width beyond what the stretched columns'
// headers need, so on a narrow table every header still reads in full.
class MappingHeader : public QHeaderView {
public:
    MappingHeader();

    // Call after the header texts are set: the narrowest a section may be.
    void fit_words();
    // The widest a column sized to its contents may be at the current width.
    int contents_cap() const;

    QSize sizeHint() const override;

protected:
    QSize sectionSizeFromContents(int logical_index) const override;

private:
    QFont text_font() const;
    QString section_text(int logical_index) const;
    // The width the style adds around a section's text.
    int padding() const;
    int single_line_width(int logical_index) const;

    bool height_update_pending_ = false;
};

// The table's cells: a column sized to its contents is no wider than the
// header allows, so one long name cannot squeeze the other columns.
class MappingCellDelegate : public QStyledItemDelegate {
public:
    explicit MappingCellDelegate(const MappingHeader* header, QObject* parent);

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    const MappingHeader* header_;
};

}  // namespace corvane::app
