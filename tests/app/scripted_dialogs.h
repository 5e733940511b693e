#pragma once

#include <QThread>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "app_test_support.h"

namespace corvane::testing {

// FakeDialogs that also answers text prompts, folder and file dialogs from
// scripts, and stands in for the browser.
class ScriptedDialogs : public FakeDialogs {
public:
    std::deque<QString> texts;      // get_text answers; a null text or none left: cancel
    std::vector<QString> prefills;  // what each get_text started with
    std::deque<QString> folders;    // get_existing_directory answers
    std::deque<QString> files;      // get_open_file_name answers
    // Runs for each opened address; records whether it ran on the GUI thread.
    std::function<void(const QUrl&)> browser;
    bool opened_off_gui_thread = false;

    std::optional<QString> get_text(QWidget* parent, const QString& title, const QString& label,
                                    const QString& text) override {
        asked.push_back({QStringLiteral("get_text"), parent, title, label});
        prefills.push_back(text);
        if (texts.empty()) return std::nullopt;
        const QString answer = texts.front();
        texts.pop_front();
        if (answer.isNull()) return std::nullopt;
        return std::make_optional(answer);
    }
    QString get_existing_directory(QWidget* parent, const QString& caption,
                                   const QString&) override {
        asked.push_back({QStringLiteral("get_existing_directory"), parent, caption, {}});
        if (folders.empty()) return {};
        QString answer = folders.front();
        folders.pop_front();
        return answer;
    }
    QString get_open_file_name(QWidget* parent, const QString& caption, const QString&,
                               const QString&) override {
        asked.push_back({QStringLiteral("get_open_file_name"), parent, caption, {}});
        if (files.empty()) return {};
        QString answer = files.front();
        files.pop_front();
        return answer;
    }
    bool open_url(const QUrl& url) override {
        asked.push_back({QStringLiteral("open_url"), nullptr, url.toString(), {}});
        if (QThread::currentThread() != qApp->thread()) opened_off_gui_thread = true;
        if (browser) browser(url);
        return true;
    }

    // The notice is recorded among the questions too, in order.
    int waits_shown = 0;
    std::unique_ptr<app::WaitNotice> show_wait(QWidget* parent, const QString& title,
                                               const QString& text,
                                               std::function<void()> cancelled) override {
        asked.push_back({QStringLiteral("wait"), parent, title, text});
        ++waits_shown;
        return FakeDialogs::show_wait(parent, title, text, std::move(cancelled));
    }

    // The titles of the message boxes asked so far, in order.
    QStringList boxes() const {
        QStringList titles;
        for (const auto& item : asked) {
            if (item.kind == QLatin1String("information") ||
                item.kind == QLatin1String("warning") || item.kind == QLatin1String("critical") ||
                item.kind == QLatin1String("question")) {
                titles << item.title;
            }
        }
        return titles;
    }
    const Asked* last(const QString& kind) const {
        for (auto it = asked.rbegin(); it != asked.rend(); ++it) {
            if (it->kind == kind) return &*it;
        }
        return nullptr;
    }
};

}  // namespace corvane::testing
