#include <QComboBox>
#include <QtTest>

#include "app/workflows/accounts.h"
#include "app_test_support.h"
#include "fake_shell.h"

using namespace corvane;
using namespace corvane::app;

// The accounts workflow on its own, against a stand-in window.
class AccountsWorkflowTest : public QObject {
    Q_OBJECT
private:
    testing::ScratchEnvironment env_;

private slots:
    void init() { config::reset_app_paths_for_tests(); }
    void cleanup() { config::set_save_failure_after_bytes_for_tests(std::nullopt); }

    void a_rename_survives_a_failed_save_and_the_failure_is_logged() {
        testing::FakeShell shell;
        shell.record.accounts = {config::make_account_entry("old@example.com", std::string("a"))};
        shell.accounts["a"]->set_saved(true, "new@example.com");
        QComboBox selector;
        AccountsWorkflow accounts(shell, &selector);

        config::set_save_failure_after_bytes_for_tests(0);
        accounts.restore_saved_connections();
        QCOMPARE(shell.record.accounts.front().label, std::string("new@example.com"));
        QCOMPARE(shell.messages.size(), std::size_t(2));
        QCOMPARE(shell.messages[0], std::string("Restored Google connection: new@example.com"));
        QVERIFY(shell.messages[1].rfind("ERROR | Could not save settings: ", 0) == 0);
    }

    void choosing_an_account_saves_it_and_refreshes_the_view() {
        testing::FakeShell shell;
        shell.record.accounts = {config::make_account_entry("a@example.com", std::string("a")),
                                 config::make_account_entry("b@example.com", std::string("b"))};
        QComboBox selector;
        AccountsWorkflow accounts(shell, &selector);
        accounts.refresh_accounts();
        QCOMPARE(shell.record.active_account_id, std::string("a"));
        QCOMPARE(selector.itemText(1), QStringLiteral("b@example.com - Sign in needed"));

        // The window connects the selector to this handler; here the test calls it.
        selector.setCurrentIndex(1);
        accounts.change_active_account(1);
        QCOMPARE(shell.record.active_account_id, std::string("b"));
        QCOMPARE(config::load_settings().settings.active_account_id, std::string("b"));
        QCOMPARE(shell.view_refreshes, 1);
        // No selection: nothing changes.
        accounts.change_active_account(-1);
        QCOMPARE(shell.view_refreshes, 1);
    }
};

QTEST_MAIN(AccountsWorkflowTest)
#include "accounts_workflow_test.moc"
