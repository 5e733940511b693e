#include "app/workflows/help.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

#include "app/field_name.h"
#include "app/help_content.h"
#include "app/qt_text.h"
#include "core/install/meta.h"

namespace corvane::app {

HelpWorkflow::HelpWorkflow(Shell& shell) : shell_(shell) {}

void HelpWorkflow::show_quick_start() {
    QDialog dialog(shell_.window());
    name_field(&dialog, "quick_start_dialog");
    dialog.setWindowTitle(to_qstring(meta::APP_NAME) + QStringLiteral(" Quick Start | ") +
                          to_qstring(meta::COMPANY_NAME));
    const QIcon icon = shell_.window() != nullptr ? shell_.window()->windowIcon() : QIcon();
    if (!icon.isNull()) {
        dialog.setWindowIcon(icon);
    }
    dialog.resize(760, 600);

    auto* layout = new QVBoxLayout(&dialog);
    auto* browser = new QTextBrowser(&dialog);
    browser->setObjectName(QStringLiteral("helpBrowser"));
    name_field(browser, "help_browser");
    // Links go to the desktop; the dialog keeps showing the guide.
    browser->setOpenLinks(false);
    browser->setOpenExternalLinks(false);
    browser->setHtml(quick_start_html());
    QObject::connect(browser, &QTextBrowser::anchorClicked, &dialog, [this](const QUrl& url) {
        try {
            shell_.dialogs().open_url(url);
        } catch (...) {
            // A link the desktop cannot open is not reported.
        }
    });
    layout->addWidget(browser);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
    name_field(buttons, "help_buttons");
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);

    dialog.exec();
}

void HelpWorkflow::open_product_page() {
    bool opened = false;
    try {
        opened = shell_.dialogs().open_url(QUrl(to_qstring(meta::PRODUCT_PAGE_URL)));
    } catch (...) {
        opened = false;
    }
    if (!opened) {
        shell_.dialogs().warning(shell_.window(), QStringLiteral("Unable to open website"),
                                 QStringLiteral("Open ") + to_qstring(meta::WEBSITE_URL) +
                                     QStringLiteral(" in your browser."));
        return;
    }
    shell_.add_message("Opened the " + std::string(meta::COMPANY_NAME) + " product page");
}

}  // namespace corvane::app
