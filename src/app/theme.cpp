/*
 * Supplies the look of the user interface as Qt style sheet text. One long sheet covers the
 * application, and two short rules colour the status label. The long sheet gives that label its
 * padding, weight and a default radius but no colours of its own; StatusPill picks one of the
 * short rules, the warning one first, and appends the radius that fits its height. The functions
 * keep no state, so the same argument gives the same text.
 */
#include "app/theme.h"

namespace corvane::app {

// A rule with "#" reaches a widget only when its object name matches exactly, as with
// "secondaryButton" and "detailLabel" in the queue window; a rename on one side drops the styling
// without an error. The controlRow and headerLink rules test dynamic properties instead. Qt reads
// those when it polishes the widget, so a property changed later needs a new polish to show.
QString build_app_stylesheet() {
    // Rule order counts: of two equally specific rules that match, the later wins. A pressed
    // button is usually hovered too, so :pressed stands after :hover, and :disabled after both.
    // Rules also add up: a ticked, disabled check box takes its pale colours from the last
    // indicator rule but its tick image from the :checked one. That image comes from the Qt
    // resources under :/corvane. Notes inside the literal are part of the sheet, so they need the
    // style sheet's own comment form.
    return QStringLiteral(R"(
QWidget {
    color: #0f2433;
    font-size: 13px;
}
QWidget#root {
    background: qlineargradient(x1: 0, y1: 0, x2: 1, y2: 1,
        stop: 0 #f8fcff, stop: 0.52 #eef8fc, stop: 1 #e8f6ee);
}
QMainWindow, QDialog {
    background: #f3fbff;
}
QGroupBox {
    margin-top: 12px;
    padding: 18px 16px 16px 16px;
    border: 1px solid #bad9e7;
    border-radius: 18px;
    background: rgba(255, 255, 255, 0.9);
    font-weight: 600;
}
/* The details group inside the setup group: the same frame, less padding. */
QGroupBox#detailsGroup {
    padding: 8px 14px 6px 14px;
}
QGroupBox::title {
    subcontrol-origin: margin;
    left: 14px;
    padding: 0px 8px;
    color: #0f6f86;
    background: transparent;
}
QLabel {
    color: #163042;
}
QLabel#detailLabel {
    color: #476270;
}
QLabel#brandEyebrow {
    color: #0f7d58;
    font-size: 12px;
    font-weight: 700;
    letter-spacing: 0.18em;
    text-transform: uppercase;
}
QLabel#productTitle {
    color: #0d547f;
    font-size: 28px;
    font-weight: 800;
}
QLabel#statusLabel {
    padding: 8px 12px;
    border-radius: 999px;
    font-weight: 700;
}
QPushButton {
    min-height: 18px;
    padding: 9px 14px;
    border: 1px solid #0e6fa7;
    border-radius: 11px;
    background: qlineargradient(x1: 0, y1: 0, x2: 1, y2: 1, stop: 0 #1190d3, stop: 1 #1576bb);
    color: #ffffff;
    font-weight: 700;
}
QPushButton[controlRow="true"] {
    padding: 9px 10px;
}
QPushButton[headerLink="true"] {
    padding: 6px 14px;
}
QPushButton:hover {
    background: qlineargradient(x1: 0, y1: 0, x2: 1, y2: 1, stop: 0 #18a0e0, stop: 1 #1786cb);
}
QPushButton:pressed {
    background: #106eae;
}
/* Dark enough to read, lighter than any enabled text. */
QPushButton:disabled {
    border-color: #bfd5e0;
    background: #dde9ef;
    color: #58788a;
}
QPushButton#secondaryButton {
    border-color: #88b9cc;
    background: rgba(255, 255, 255, 0.96);
    color: #0d628f;
}
QPushButton#secondaryButton:hover {
    background: #eff9fd;
    color: #0b5a84;
}
QPushButton#secondaryButton:pressed {
    background: #dfeff6;
}
/* After the light rules: their id selector outranks QPushButton:disabled. */
QPushButton#secondaryButton:disabled {
    border-color: #cfe2eb;
    background: #f1f7fa;
    color: #9bb6c4;
}
QCheckBox {
    spacing: 9px;
    color: #234253;
}
QCheckBox::indicator {
    width: 18px;
    height: 18px;
    border: 1px solid #7db4c9;
    border-radius: 5px;
    background: rgba(255, 255, 255, 0.98);
}
QCheckBox::indicator:hover {
    border-color: #1694d6;
}
QCheckBox::indicator:checked {
    border-color: #16875b;
    background: #1caf69;
    image: url(:/corvane/check.png);
}
QCheckBox:disabled {
    color: #93abb8;
}
QCheckBox::indicator:disabled {
    border-color: #c5dce6;
    background: #eef4f7;
}
QCheckBox::indicator:checked:disabled {
    border-color: #9fcdb6;
    background: #a8dbc2;
}
QLineEdit {
    min-height: 20px;
    padding: 6px 12px;
}
QLineEdit, QComboBox, QTableWidget, QTextEdit, QTextBrowser {
    border: 1px solid #bed9e6;
    border-radius: 14px;
    background: rgba(255, 255, 255, 0.96);
    selection-background-color: #1496d8;
    selection-color: #ffffff;
}
QTableWidget {
    padding: 4px;
    gridline-color: #dcecf4;
}
QComboBox {
    min-height: 18px;
    padding: 7px 12px;
}
QComboBox::drop-down {
    width: 28px;
    border: none;
}
QComboBox:disabled {
    color: #93abb8;
    background: #f1f7fa;
}
/* Narrow side padding: the four headers fit one line at the first width. */
QHeaderView::section {
    padding: 8px 6px;
    border: none;
    border-bottom: 1px solid #cfe4ee;
    background: #edf7fb;
    color: #0c5f8f;
    font-weight: 700;
}
QTableWidget::item {
    padding: 7px 10px;
    border-bottom: 1px solid #edf5f8;
}
QTableWidget::item:selected {
    background: qlineargradient(x1: 0, y1: 0, x2: 1, y2: 0, stop: 0 #1698da, stop: 1 #18aa68);
    color: #ffffff;
}
QTextEdit#activityLog {
    padding: 10px 12px;
    color: #234253;
    font-family: Consolas, "Cascadia Code", monospace;
    font-size: 12px;
}
QTextBrowser#helpBrowser {
    padding: 12px 14px;
    color: #234253;
    font-size: 13px;
}
QMenu {
    border: 1px solid #bad9e7;
    border-radius: 10px;
    background: rgba(255, 255, 255, 0.98);
    padding: 6px;
}
QMenu::item {
    padding: 8px 14px;
    border-radius: 8px;
}
QMenu::item:selected {
    background: #e5f5ff;
    color: #0e496c;
}
QMenu::separator {
    height: 1px;
    background: #cfe4ee;
    margin: 6px 10px;
}
QMenu::item:disabled {
    color: #9bb0bc;
}
QScrollBar:vertical {
    width: 12px;
    background: transparent;
    margin: 4px 0px 4px 0px;
}
QScrollBar::handle:vertical {
    min-height: 28px;
    border-radius: 6px;
    background: #9ccddd;
}
QScrollBar::handle:vertical:hover {
    background: #79bdd6;
}
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical,
QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical {
    background: transparent;
    height: 0px;
}
)");
}

// Used in place of the running or stopped rule, not on top of it, so it has to set background,
// border and text colour itself.
QString warning_status_label_stylesheet() {
    return QStringLiteral(
        "QLabel#statusLabel { background: #fff4df; border: 1px solid #f0c26a; color: #8a4f00; }");
}

// Colours only. Padding and font weight still come from the application sheet, and a property left
// out here would fall back to it too: without a colour the text would take the #163042 of the
// plain QLabel rule.
QString status_label_stylesheet(bool running) {
    if (running) {
        return QStringLiteral(
            "QLabel#statusLabel { background: #e8f9ef; border: 1px solid #98d8b6; color: #0f7d58; "
            "}");
    }
    return QStringLiteral(
        "QLabel#statusLabel { background: #e7f5ff; border: 1px solid #9fd4eb; color: #0c5f8f; }");
}

}  // namespace corvane::app
