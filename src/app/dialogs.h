#pragma once

#include <QIcon>
#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QSystemTrayIcon;

class QWidget;

namespace corvane::app {

// A button of a message box built by Dialogs::choose.
struct ChoiceButton {
    QString text;
    QMessageBox::ButtonRole role = QMessageBox::AcceptRole;
};

// A notice on screen while work runs; it closes when this object goes.
class WaitNotice {
public:
    virtual ~WaitNotice() = default;
};

// Every dialog the window shows, and opening an address on the desktop, go
// through this interface so tests can answer them. Texts are shown as plain
// text: they may hold file names and error bodies from outside.
class Dialogs {
public:
    virtual ~Dialogs() = default;

    virtual QMessageBox::StandardButton question(QWidget* parent, const QString& title,
                                                 const QString& text,
                                                 QMessageBox::StandardButtons buttons,
                                                 QMessageBox::StandardButton default_button) = 0;
    virtual void information(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void warning(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void critical(QWidget* parent, const QString& title, const QString& text) = 0;

    // The entered text, or nothing when the user cancelled.
    virtual std::optional<QString> get_text(QWidget* parent, const QString& title,
                                            const QString& label, const QString& text) = 0;
    // The chosen item, or nothing when the user cancelled.
    virtual std::optional<QString> get_item(QWidget* parent, const QString& title,
                                            const QString& label, const QStringList& items,
                                            int current) = 0;

    // File dialogs: an empty text when the user cancelled.
    virtual QString get_existing_directory(QWidget* parent, const QString& caption,
                                           const QString& folder) = 0;
    virtual QString get_open_file_name(QWidget* parent, const QString& caption,
                                       const QString& folder, const QString& filter) = 0;
    virtual QString get_save_file_name(QWidget* parent, const QString& caption, const QString& path,
                                       const QString& filter) = 0;

    // Opens the address in the desktop's default browser or mail program.
    virtual bool open_url(const QUrl& url) = 0;

    // A message box with buttons of its own and a second paragraph of text
    // (empty for none). Gives the index of the chosen button, or
    // `escape_index` when Escape or the title bar's close button ended it.
    virtual int choose(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                       const QString& text, const QString& informative_text,
                       const std::vector<ChoiceButton>& buttons, int default_index,
                       int escape_index) = 0;

    // A notification balloon of the tray icon.
    virtual void notify(QSystemTrayIcon* tray, const QString& title, const QString& text) = 0;

    // Shows a small modal notice with a Cancel button and returns at once;
    // the event loop goes on. `cancelled` runs on the GUI thread when the
    // user presses Cancel or closes the notice. Qt's dialog unless
    // overridden, which appears only once the wait has lasted 300 ms.
    virtual std::unique_ptr<WaitNotice> show_wait(QWidget* parent, const QString& title,
                                                  const QString& text,
                                                  std::function<void()> cancelled);

    // A modal window showing `html` (the quick start guide) with a Close
    // button; a link clicked in it goes to `open_link`. Qt's dialog unless
    // overridden.
    virtual void show_document(QWidget* parent, const QString& title, const QIcon& icon,
                               const QString& html, std::function<void(const QUrl&)> open_link);
};

// Qt's standard dialogs.
class QtDialogs : public Dialogs {
public:
    QMessageBox::StandardButton question(QWidget* parent, const QString& title, const QString& text,
                                         QMessageBox::StandardButtons buttons,
                                         QMessageBox::StandardButton default_button) override;
    void information(QWidget* parent, const QString& title, const QString& text) override;
    void warning(QWidget* parent, const QString& title, const QString& text) override;
    void critical(QWidget* parent, const QString& title, const QString& text) override;
    std::optional<QString> get_text(QWidget* parent, const QString& title, const QString& label,
                                    const QString& text) override;
    std::optional<QString> get_item(QWidget* parent, const QString& title, const QString& label,
                                    const QStringList& items, int current) override;
    QString get_existing_directory(QWidget* parent, const QString& caption,
                                   const QString& folder) override;
    QString get_open_file_name(QWidget* parent, const QString& caption, const QString& folder,
                               const QString& filter) override;
    QString get_save_file_name(QWidget* parent, const QString& caption, const QString& path,
                               const QString& filter) override;
    bool open_url(const QUrl& url) override;
    int choose(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
               const QString& informative_text, const std::vector<ChoiceButton>& buttons,
               int default_index, int escape_index) override;
    void notify(QSystemTrayIcon* tray, const QString& title, const QString& text) override;
};

// A message box whose text is never read as rich text.
QMessageBox::StandardButton show_plain_message_box(QWidget* parent, QMessageBox::Icon icon,
                                                   const QString& title, const QString& text,
                                                   QMessageBox::StandardButtons buttons,
                                                   QMessageBox::StandardButton default_button);

}  // namespace corvane::app
