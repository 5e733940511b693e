#pragma once

#include <QByteArray>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/dialogs.h"
#include "app/field_name.h"
#include "core/settings/config.h"
#include "platform/utf8_path.h"
#include "support/files.h"

// A text as this build says it: the Windows build names Windows, the Linux
// build the desktop session.
#ifdef _WIN32
#define CORVANE_BUILD_WORDS(windows_text, linux_text) windows_text
#else
#define CORVANE_BUILD_WORDS(windows_text, linux_text) linux_text
#endif

namespace corvane::testing {

using app::Dialogs;
using app::FIELD_NAME_PROPERTY;

// Answers the window's dialogs from a script and records what was asked.
class FakeDialogs : public Dialogs {
public:
    struct Asked {
        QString kind;
        QWidget* parent = nullptr;
        QString title;
        QString text;
        QMessageBox::StandardButton default_button = QMessageBox::NoButton;
        // choose: the second paragraph and the button texts.
        QString detail = {};
        QStringList buttons = {};
    };

    std::deque<QMessageBox::StandardButton> answers;
    // The button texts that choose picks, in order; without one it gives the escape button.
    std::deque<QString> choices;
    std::vector<Asked> asked;
    // Runs before a question is answered, for a test that acts while it is open.
    std::function<void(const Asked&)> on_question;
    // What the save-file dialog gives (empty: cancelled) and what opening an
    // address reports.
    QString save_file_name;
    bool open_url_result = true;
    // Runs while an information or warning box is up, with its title.
    std::function<void(const QString&)> while_box_shown;

    QMessageBox::StandardButton question(QWidget* parent, const QString& title, const QString& text,
                                         QMessageBox::StandardButtons,
                                         QMessageBox::StandardButton default_button) override {
        asked.push_back({QStringLiteral("question"), parent, title, text, default_button});
        if (on_question) {
            on_question(asked.back());
        }
        if (answers.empty()) {
            return QMessageBox::Cancel;
        }
        const auto answer = answers.front();
        answers.pop_front();
        return answer;
    }
    void information(QWidget* parent, const QString& title, const QString& text) override {
        asked.push_back({QStringLiteral("information"), parent, title, text});
        if (while_box_shown) while_box_shown(title);
    }
    void warning(QWidget* parent, const QString& title, const QString& text) override {
        asked.push_back({QStringLiteral("warning"), parent, title, text});
        if (while_box_shown) while_box_shown(title);
    }
    void critical(QWidget* parent, const QString& title, const QString& text) override {
        asked.push_back({QStringLiteral("critical"), parent, title, text});
    }
    std::optional<QString> get_text(QWidget* parent, const QString& title, const QString& label,
                                    const QString&) override {
        asked.push_back({QStringLiteral("get_text"), parent, title, label});
        return std::nullopt;
    }
    std::optional<QString> get_item(QWidget* parent, const QString& title, const QString& label,
                                    const QStringList&, int) override {
        asked.push_back({QStringLiteral("get_item"), parent, title, label});
        return std::nullopt;
    }
    QString get_existing_directory(QWidget* parent, const QString& caption,
                                   const QString&) override {
        asked.push_back({QStringLiteral("get_existing_directory"), parent, caption, {}});
        return {};
    }
    QString get_open_file_name(QWidget* parent, const QString& caption, const QString&,
                               const QString&) override {
        asked.push_back({QStringLiteral("get_open_file_name"), parent, caption, {}});
        return {};
    }
    QString get_save_file_name(QWidget* parent, const QString& caption, const QString& path,
                               const QString& filter) override {
        asked.push_back({QStringLiteral("get_save_file_name"), parent, caption,
                         path + QStringLiteral(" | ") + filter});
        return save_file_name;
    }
    bool open_url(const QUrl& url) override {
        asked.push_back({QStringLiteral("open_url"), nullptr, url.toString(), {}});
        return open_url_result;
    }
    int choose(QWidget* parent, QMessageBox::Icon, const QString& title, const QString& text,
               const QString& informative_text, const std::vector<app::ChoiceButton>& buttons,
               int default_index, int escape_index) override {
        Asked entry{QStringLiteral("choose"), parent, title, text};
        entry.detail = informative_text;
        for (const auto& button : buttons) {
            entry.buttons << button.text;
        }
        if (default_index >= 0 && default_index < entry.buttons.size()) {
            entry.buttons[default_index] += QStringLiteral(" (default)");
        }
        asked.push_back(entry);
        if (choices.empty()) {
            return escape_index;
        }
        const QString choice = choices.front();
        choices.pop_front();
        for (std::size_t index = 0; index < buttons.size(); ++index) {
            if (buttons[index].text == choice) {
                return static_cast<int>(index);
            }
        }
        return escape_index;
    }
    void notify(QSystemTrayIcon*, const QString& title, const QString& text) override {
        asked.push_back({QStringLiteral("notify"), nullptr, title, text});
    }

    // The wait notices shown (kind "wait"), apart from `asked`; one stands
    // open until its handle goes.
    std::vector<Asked> waits;
    std::function<void()> press_cancel;  // its Cancel, while one is open
    bool wait_open = false;

    class Notice : public app::WaitNotice {
    public:
        explicit Notice(FakeDialogs& owner) : owner_(owner) {}
        ~Notice() override {
            owner_.wait_open = false;
            owner_.press_cancel = nullptr;
        }

    private:
        FakeDialogs& owner_;
    };

    QString last_wait_title() const { return waits.empty() ? QString() : waits.back().title; }

    std::unique_ptr<app::WaitNotice> show_wait(QWidget* parent, const QString& title,
                                               const QString& text,
                                               std::function<void()> cancelled) override {
        waits.push_back({QStringLiteral("wait"), parent, title, text});
        wait_open = true;
        press_cancel = std::move(cancelled);
        return std::make_unique<Notice>(*this);
    }
};

// Points APPDATA, HOME and XDG_RUNTIME_DIR at a fresh temporary folder for
// the life of the object, so no test sees another's files or the user's.
class ScratchEnvironment {
public:
    ScratchEnvironment() {
        QDir(dir_.path()).mkpath(QStringLiteral("appdata"));
        QDir(dir_.path()).mkpath(QStringLiteral("home"));
        QDir(dir_.path()).mkpath(QStringLiteral("runtime"));
        QFile::setPermissions(
            runtime(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        qputenv("APPDATA", appdata().toUtf8());
        qputenv("HOME", path(QStringLiteral("home")).toUtf8());
        qputenv("XDG_RUNTIME_DIR", runtime().toUtf8());
        // No window of a test asks the real website for updates; a test of
        // the update flow points this at its own server.
        qputenv("CORVANE_UPDATE_MANIFEST_URL", "https://127.0.0.1:9/updates/corvane.json");
        config::reset_app_paths_for_tests();
    }

    QString path(const QString& name) const { return QDir(dir_.path()).filePath(name); }
    QString appdata() const { return path(QStringLiteral("appdata")); }
    QString runtime() const { return path(QStringLiteral("runtime")); }
    QString app_dir() const { return QDir(appdata()).filePath(QStringLiteral("Corvane")); }

private:
    QTemporaryDir dir_;
};

// The window's part that carries the field name `name`; fails the test when
// there is not exactly one.
template <typename Part>
Part* field(const QObject& window, const char* name) {
    Part* found = nullptr;
    int count = 0;
    for (Part* part : window.findChildren<Part*>()) {
        if (part->property(FIELD_NAME_PROPERTY).toString() == QLatin1String(name)) {
            found = part;
            ++count;
        }
    }
    if (count != 1) {
        qFatal("expected one %s named %s, found %d", Part::staticMetaObject.className(), name,
               count);
    }
    return found;
}

// True when the Wine run leaves the current test function out: the program's
// entries of CORVANE_WINE_SKIPPED_CASES (tests/CMakeLists.txt, which says
// why) reach it as patterns in the variable of that name. Asked in init().
inline bool left_out_under_wine() {
    const QString function = QString::fromLatin1(QTest::currentTestFunction());
    const QStringList patterns =
        qEnvironmentVariable("CORVANE_WINE_SKIPPED_CASES").split(u' ', Qt::SkipEmptyParts);
    return std::any_of(patterns.begin(), patterns.end(), [&](const QString& pattern) {
        return QRegularExpression(QRegularExpression::wildcardToRegularExpression(pattern))
            .match(function)
            .hasMatch();
    });
}

inline QByteArray read_file(const QString& path) {
    return QByteArray::fromStdString(
        corvane::testing::read_file(platform::path_from_utf8(path.toStdString())));
}

}  // namespace corvane::testing
