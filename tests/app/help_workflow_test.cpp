/*
 * Checks the help workflow against a fake shell that records the links and boxes asked for and the
 * activity messages written. The guide is modal, so its tests hand their steps to with_open_guide,
 * which runs them inside the dialog's own event loop and returns once the dialog has closed. What
 * the fake shell recorded is compared after that. The product page needs no dialog and is called
 * directly, once with the desktop opening links and once with it refusing.
 */
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QTextBrowser>
#include <QTimer>
#include <QtTest>
#include <functional>

#include "app/workflows/help.h"
#include "app_test_support.h"
#include "core/install/meta.h"
#include "fake_shell.h"

using namespace corvane;
using namespace corvane::app;
using testing::FakeShell;

namespace {

// The length goes along because a string_view need not end in a null character.
QString text_of(std::string_view value) {
    return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
}

// Runs `inside` once the guide dialog is up; it must close the dialog.
void with_open_guide(HelpWorkflow& help, std::function<void(QDialog&)> inside) {
    bool ran = false;
    // The timer is set before show_quick_start() because that call returns only after the dialog
    // closes; the zero delay fires once the dialog's event loop runs.
    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        QVERIFY(dialog != nullptr);
        ran = true;
        inside(*dialog);
        // Never leave the test waiting on a dialog that stayed open.
        if (dialog->isVisible()) {
            dialog->reject();
            QFAIL("the dialog stayed open");
        }
    });
    help.show_quick_start();
    // A failed check inside the lambda leaves only the lambda, so this flag also catches a guide
    // that never opened.
    QVERIFY(ran);
}

}  // namespace

class HelpWorkflowTest : public QObject {
    Q_OBJECT
private slots:
    void guide_opens_links_on_the_desktop_and_keeps_showing_the_guide() {
        FakeShell shell;
        shell.parent.setWindowIcon(QIcon(QPixmap(16, 16)));
        HelpWorkflow help(shell);
        with_open_guide(help, [&](QDialog& dialog) {
            QCOMPARE(dialog.parentWidget(), &shell.parent);
            QCOMPARE(dialog.windowTitle(), QStringLiteral("Corvane Quick Start | Palisor"));
            QVERIFY(!dialog.windowIcon().isNull());
            QCOMPARE(dialog.size(), QSize(760, 600));
            auto* browser = dialog.findChild<QTextBrowser*>(QStringLiteral("helpBrowser"));
            QVERIFY(browser != nullptr);
            QVERIFY(browser->toPlainText().contains(QStringLiteral("Setup checklist")));
            const QString before = browser->toHtml();
            // Emitting the signal stands in for a mouse click on a link. The HTML is compared
            // around the loop because a browser that followed the link itself would have replaced
            // the guide.
            for (const QString& link : {text_of(meta::DOWNLOADS_PAGE_URL),
                                        QStringLiteral("mailto:") + text_of(meta::SUPPORT_EMAIL)}) {
                emit browser->anchorClicked(QUrl(link));
            }
            QCOMPARE(browser->toHtml(), before);
            QVERIFY(dialog.isVisible());
            dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Close)->click();
        });
        // One request for each emitted link, in the order of the loop.
        QCOMPARE(shell.fake_dialogs.asked.size(), std::size_t(2));
        QCOMPARE(shell.fake_dialogs.asked[0].kind, QStringLiteral("open_url"));
        QCOMPARE(shell.fake_dialogs.asked[0].title, text_of(meta::DOWNLOADS_PAGE_URL));
        QCOMPARE(shell.fake_dialogs.asked[1].title,
                 QStringLiteral("mailto:") + text_of(meta::SUPPORT_EMAIL));
        QVERIFY(shell.messages.empty());
    }

    void guide_closes_without_an_activity_line_data() {
        // Qt Test runs the function of the same name without "_data" once for each row here.
        QTest::addColumn<int>("way");
        QTest::newRow("Close button") << 0;
        QTest::newRow("Escape") << 1;
        QTest::newRow("title bar") << 2;
    }

    void guide_closes_without_an_activity_line() {
        QFETCH(int, way);
        FakeShell shell;
        // A link the desktop cannot open is not reported either.
        shell.fake_dialogs.open_url_result = false;
        HelpWorkflow help(shell);
        with_open_guide(help, [&](QDialog& dialog) {
            auto* browser = dialog.findChild<QTextBrowser*>(QStringLiteral("helpBrowser"));
            emit browser->anchorClicked(QUrl(text_of(meta::PRODUCT_PAGE_URL)));
            if (way == 0) {
                dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Close)->click();
            } else if (way == 1) {
                QTest::keyClick(&dialog, Qt::Key_Escape);
            } else {
                dialog.close();
            }
            QVERIFY(!dialog.isVisible());
        });
        QVERIFY(shell.messages.empty());
        // The single entry is the request to open the link, so the refusal brought up no warning
        // box, unlike on the product page.
        QCOMPARE(shell.fake_dialogs.asked.size(), std::size_t(1));
    }

    void product_page_opens_or_says_where_to_go() {
        FakeShell shell;
        HelpWorkflow help(shell);
        help.open_product_page();
        QCOMPARE(shell.fake_dialogs.asked.size(), std::size_t(1));
        QCOMPARE(shell.fake_dialogs.asked[0].title, text_of(meta::PRODUCT_PAGE_URL));
        QCOMPARE(shell.messages, std::vector<std::string>{"Opened the Palisor product page"});

        shell.fake_dialogs.open_url_result = false;
        help.open_product_page();
        // One request from the first call plus two from the second, the refused link and then the
        // warning, which is therefore at index 2.
        QCOMPARE(shell.fake_dialogs.asked.size(), std::size_t(3));
        const auto& box = shell.fake_dialogs.asked[2];
        QCOMPARE(box.kind, QStringLiteral("warning"));
        QCOMPARE(box.parent, &shell.parent);
        QCOMPARE(box.title, QStringLiteral("Unable to open website"));
        // The box names the website address, while the activity line below names the product page
        // that failed.
        QCOMPARE(box.text, QStringLiteral("Open ") + text_of(meta::WEBSITE_URL) +
                               QStringLiteral(" in your browser."));
        QCOMPARE(shell.messages.size(), std::size_t(2));
        QCOMPARE(shell.messages[1], "ERROR | Unable to open website: The desktop could not open " +
                                        std::string(meta::PRODUCT_PAGE_URL) + ".");
    }
};

// The .moc file has to be included here because the Q_OBJECT class is defined in a source file,
// not a header.
QTEST_MAIN(HelpWorkflowTest)
#include "help_workflow_test.moc"
