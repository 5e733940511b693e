/*
 * Puts up the program's dialogs through Qt and hands back what the user answered. The message,
 * input and document dialogs live on the stack and run exec(), so their caller waits in a nested
 * event loop in which timers and queued signals still run. The wait notice works differently: its
 * dialog is on the heap, opens from a timer and is taken down through the handle its caller holds.
 * Message, label and notice texts are forced to plain text before they are shown, while the
 * document window renders HTML and passes clicked links to a callback.
 */
#include "app/dialogs.h"

#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTextBrowser>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "app/field_name.h"

namespace corvane::app {
namespace {

// QInputDialog offers no text format of its own; its labels are made plain.
void make_labels_plain(QInputDialog& dialog) {
    for (QLabel* label : dialog.findChildren<QLabel*>()) {
        label->setTextFormat(Qt::PlainText);
    }
}

// Qt sizes an input dialog to its label, which leaves a path or a Drive
// folder path little room: the field is wide enough for a long value.
void give_field_room(QInputDialog& dialog, const QString& value) {
    // The 80 pixels come on top of the text's own width, and the sum is kept within 480 to 720. A
    // value 300 pixels wide wants 380 and gets 480, one of 600 gets 680, and one of 900 wants 980
    // and gets 720.
    const int wanted = dialog.fontMetrics().horizontalAdvance(value) + 80;
    dialog.setMinimumWidth(std::clamp(wanted, 480, 720));
}

// A wait shorter than this shows no notice, so quick work does not flash one.
constexpr int WAIT_NOTICE_DELAY_MS = 300;

// The Qt wait notice: a dialog that lives as long as its handle.
class DialogWaitNotice final : public WaitNotice {
public:
    explicit DialogWaitNotice(QDialog* dialog) : dialog_(dialog) {}
    ~DialogWaitNotice() override {
        // The pointer is null when the dialog was destroyed earlier, for example along with its
        // parent.
        if (dialog_) {
            // Closing is not the user's Cancel, and a notice not shown yet stays so.
            dialog_->disconnect();
            // disconnect() does not stop a pending timer, and deleteLater() keeps the dialog alive
            // until the event loop gets to it. The flag makes a timer that fires in between leave
            // the dialog closed.
            dialog_->setProperty("corvane_wait_over", true);
            dialog_->hide();
            // Deletion is put off because the handle may be dropped from inside `cancelled`, while
            // the dialog is still emitting its signal.
            dialog_->deleteLater();
        }
    }
    DialogWaitNotice(const DialogWaitNotice&) = delete;
    DialogWaitNotice& operator=(const DialogWaitNotice&) = delete;

private:
    QPointer<QDialog> dialog_;
};

}  // namespace

// The returned handle decides when the notice ends: a caller that does not keep it closes the
// notice before it was ever shown. Cancel only hides the dialog and runs the callback; the dialog
// object stays until the handle or the parent goes.
std::unique_ptr<WaitNotice> Dialogs::show_wait(QWidget* parent, const QString& title,
                                               const QString& text,
                                               std::function<void()> cancelled) {
    auto* dialog = new QDialog(parent);
    dialog->setWindowTitle(title);
    dialog->setModal(true);
    auto* layout = new QVBoxLayout(dialog);
    auto* label = new QLabel(text, dialog);
    label->setTextFormat(Qt::PlainText);
    layout->addWidget(label);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, dialog);
    layout->addWidget(buttons);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    // Escape and the close button end the wait like Cancel does.
    QObject::connect(dialog, &QDialog::rejected, dialog, [cancelled = std::move(cancelled)] {
        if (cancelled) cancelled();
    });
    // The dialog is the timer's context, so the call is dropped if the dialog is destroyed first.
    // Work that ends after 200 ms never shows a notice; work of 2 seconds gets one after 300 ms.
    // open() returns at once, where exec() would block inside the timer's call.
    QTimer::singleShot(WAIT_NOTICE_DELAY_MS, dialog, [dialog] {
        if (!dialog->property("corvane_wait_over").toBool()) dialog->open();
    });
    return std::make_unique<DialogWaitNotice>(dialog);
}

// Returns only once the window is closed. `open_link` may be empty, and clicks then do nothing.
void Dialogs::show_document(QWidget* parent, const QString& title, const QIcon& icon,
                            const QString& html, std::function<void(const QUrl&)> open_link) {
    QDialog dialog(parent);
    name_field(&dialog, "quick_start_dialog");
    dialog.setWindowTitle(title);
    if (!icon.isNull()) {
        dialog.setWindowIcon(icon);
    }
    dialog.resize(760, 600);

    auto* layout = new QVBoxLayout(&dialog);
    auto* browser = new QTextBrowser(&dialog);
    browser->setObjectName(QStringLiteral("helpBrowser"));
    name_field(browser, "help_browser");
    // Links go to `open_link`; the dialog keeps showing the document.
    browser->setOpenLinks(false);
    browser->setOpenExternalLinks(false);
    browser->setHtml(html);
    QObject::connect(browser, &QTextBrowser::anchorClicked, &dialog,
                     [open_link = std::move(open_link)](const QUrl& url) {
                         if (open_link) open_link(url);
                     });
    layout->addWidget(browser);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
    name_field(buttons, "help_buttons");
    // Close has the reject role, so the button box reports it as rejected, not as accepted.
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);

    dialog.exec();
}

QMessageBox::StandardButton show_plain_message_box(QWidget* parent, QMessageBox::Icon icon,
                                                   const QString& title, const QString& text,
                                                   QMessageBox::StandardButtons buttons,
                                                   QMessageBox::StandardButton default_button) {
    QMessageBox box(icon, title, text, buttons, parent);
    // Under Qt's automatic detection, a text that looks like markup would be rendered instead of
    // shown character by character.
    box.setTextFormat(Qt::PlainText);
    if (default_button != QMessageBox::NoButton) {
        box.setDefaultButton(default_button);
    }
    const int result = box.exec();
    return static_cast<QMessageBox::StandardButton>(result);
}

QMessageBox::StandardButton QtDialogs::question(QWidget* parent, const QString& title,
                                                const QString& text,
                                                QMessageBox::StandardButtons buttons,
                                                QMessageBox::StandardButton default_button) {
    return show_plain_message_box(parent, QMessageBox::Question, title, text, buttons,
                                  default_button);
}

void QtDialogs::information(QWidget* parent, const QString& title, const QString& text) {
    show_plain_message_box(parent, QMessageBox::Information, title, text, QMessageBox::Ok,
                           QMessageBox::Ok);
}

void QtDialogs::warning(QWidget* parent, const QString& title, const QString& text) {
    show_plain_message_box(parent, QMessageBox::Warning, title, text, QMessageBox::Ok,
                           QMessageBox::Ok);
}

void QtDialogs::critical(QWidget* parent, const QString& title, const QString& text) {
    show_plain_message_box(parent, QMessageBox::Critical, title, text, QMessageBox::Ok,
                           QMessageBox::Ok);
}

std::optional<QString> QtDialogs::get_text(QWidget* parent, const QString& title,
                                           const QString& label, const QString& text) {
    QInputDialog dialog(parent);
    dialog.setInputMode(QInputDialog::TextInput);
    dialog.setWindowTitle(title);
    dialog.setLabelText(label);
    dialog.setTextValue(text);
    // Has to follow setLabelText, since findChildren sees only labels that already exist.
    make_labels_plain(dialog);
    give_field_room(dialog, text);
    if (dialog.exec() != QDialog::Accepted) {
        return std::nullopt;
    }
    // Accepting an emptied field gives an empty string, which differs from the nullopt of a
    // cancel.
    return dialog.textValue();
}

std::optional<QString> QtDialogs::get_item(QWidget* parent, const QString& title,
                                           const QString& label, const QStringList& items,
                                           int current) {
    QInputDialog dialog(parent);
    dialog.setWindowTitle(title);
    dialog.setLabelText(label);
    dialog.setComboBoxItems(items);
    dialog.setComboBoxEditable(false);
    // An index out of range, such as -1, is ignored and the list keeps its first entry. The entry
    // is selected by its text, so the items have to be set before this.
    if (current >= 0 && current < items.size()) {
        dialog.setTextValue(items.at(current));
    }
    make_labels_plain(dialog);
    give_field_room(dialog, QString());
    if (dialog.exec() != QDialog::Accepted) {
        return std::nullopt;
    }
    return dialog.textValue();
}

QString QtDialogs::get_existing_directory(QWidget* parent, const QString& caption,
                                          const QString& folder) {
    return QFileDialog::getExistingDirectory(parent, caption, folder);
}

QString QtDialogs::get_open_file_name(QWidget* parent, const QString& caption,
                                      const QString& folder, const QString& filter) {
    return QFileDialog::getOpenFileName(parent, caption, folder, filter);
}

QString QtDialogs::get_save_file_name(QWidget* parent, const QString& caption, const QString& path,
                                      const QString& filter) {
    return QFileDialog::getSaveFileName(parent, caption, path, filter);
}

bool QtDialogs::open_url(const QUrl& url) {
    // True means that the desktop took the request, not that the page or mail program really
    // opened.
    return QDesktopServices::openUrl(url);
}

int QtDialogs::choose(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                      const QString& text, const QString& informative_text,
                      const std::vector<ChoiceButton>& buttons, int default_index,
                      int escape_index) {
    QMessageBox box(icon, title, text, QMessageBox::NoButton, parent);
    box.setTextFormat(Qt::PlainText);
    if (!informative_text.isEmpty()) {
        box.setInformativeText(informative_text);
    }
    // The informative text (release notes from outside) is plain text too.
    for (QLabel* label : box.findChildren<QLabel*>()) {
        label->setTextFormat(Qt::PlainText);
    }
    // Keeps the buttons in the caller's order, since Qt places them on screen by role and
    // platform.
    std::vector<QPushButton*> made;
    for (const ChoiceButton& button : buttons) {
        made.push_back(box.addButton(button.text, button.role));
    }
    const auto valid = [&made](int index) {
        return index >= 0 && static_cast<std::size_t>(index) < made.size();
    };
    if (valid(default_index)) {
        box.setDefaultButton(made[static_cast<std::size_t>(default_index)]);
    }
    if (valid(escape_index)) {
        box.setEscapeButton(made[static_cast<std::size_t>(escape_index)]);
    }
    box.exec();
    // A click on the second of three buttons gives 1. Escape counts as a click on the escape
    // button, so an `escape_index` of 2 is found here as well. The return after the loop covers a
    // button outside the list, such as the OK that Qt adds itself when `buttons` is empty.
    for (std::size_t index = 0; index < made.size(); ++index) {
        if (box.clickedButton() == made[index]) {
            return static_cast<int>(index);
        }
    }
    return escape_index;
}

void QtDialogs::notify(QSystemTrayIcon* tray, const QString& title, const QString& text) {
    if (tray != nullptr) {
        tray->showMessage(title, text);
    }
}

}  // namespace corvane::app
