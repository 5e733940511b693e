#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QtTest>

#include "app/dialogs.h"

using namespace corvane::app;

namespace {

// The wait notice's dialog, visible or not.
QDialog* notice_dialog(QWidget& parent) {
    const auto dialogs = parent.findChildren<QDialog*>();
    return dialogs.isEmpty() ? nullptr : dialogs.front();
}

}  // namespace

// The Qt wait notice that every flow the user waits for shows.
class DialogsTest : public QObject {
    Q_OBJECT
private slots:
    void the_wait_notice_appears_only_for_a_wait_that_lasts() {
        QWidget parent;
        QtDialogs dialogs;
        int cancels = 0;
        {
            auto quick = dialogs.show_wait(&parent, QStringLiteral("Quick"),
                                           QStringLiteral("Done at once"), [&] { ++cancels; });
            QVERIFY(notice_dialog(parent) != nullptr);
            QVERIFY(!notice_dialog(parent)->isVisible());
        }
        // Gone before it was due: it never shows.
        QTest::qWait(400);
        QVERIFY(notice_dialog(parent) == nullptr || !notice_dialog(parent)->isVisible());

        auto slow = dialogs.show_wait(&parent, QStringLiteral("Slow"), QStringLiteral("Waiting"),
                                      [&] { ++cancels; });
        QTRY_VERIFY(notice_dialog(parent) != nullptr && notice_dialog(parent)->isVisible());
        QDialog* shown = notice_dialog(parent);
        QCOMPARE(shown->windowTitle(), QStringLiteral("Slow"));
        QVERIFY(shown->isModal());
        shown->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel)->click();
        QCOMPARE(cancels, 1);
        // Closing it from the program's side is not a Cancel.
        slow.reset();
        QTest::qWait(50);
        QCOMPARE(cancels, 1);
    }
};

QTEST_MAIN(DialogsTest)
#include "dialogs_test.moc"
