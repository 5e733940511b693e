#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTableWidget>
#include <QTextEdit>
#include <QVBoxLayout>

#include "app/main_window.h"
#include "app/qt_text.h"
#include "app/window_size.h"
#include "core/autostart.h"
#include "core/meta.h"

namespace corvane::app {
namespace {

// Every label shows its text literally: file names and errors come from outside.
QLabel* make_label(const QString& text, const char* object_name = nullptr, bool wrap = false) {
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    if (object_name != nullptr) {
        label->setObjectName(QString::fromLatin1(object_name));
    }
    label->setWordWrap(wrap);
    return label;
}

QPushButton* make_button(const QString& text, int min_width, int max_width,
                         const char* object_name = nullptr) {
    auto* button = new QPushButton(text);
    if (object_name != nullptr) {
        button->setObjectName(QString::fromLatin1(object_name));
    }
    button->setMinimumWidth(min_width);
    button->setMaximumWidth(max_width);
    return button;
}

QPushButton* make_side_button(const QString& text, const char* object_name = nullptr) {
    return make_button(text, 220, 260, object_name);
}

QPushButton* make_control_button(const QString& text, const char* object_name = nullptr) {
    return make_button(text, 170, 240, object_name);
}

// A column of buttons that ends in a stretch, so they sit at the top of their row.
QVBoxLayout* button_stack(std::initializer_list<QPushButton*> buttons) {
    auto* stack = new QVBoxLayout;
    for (QPushButton* button : buttons) {
        stack->addWidget(button);
    }
    stack->addStretch();
    return stack;
}

bool sign_in_start_enabled() {
    try {
        return autostart::is_enabled();
    } catch (...) {
        // An unreadable registration shows as off; changing it reports the error.
        return false;
    }
}

}  // namespace

void MainWindow::_build_ui() {
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("mainScroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    setCentralWidget(scroll);

    auto* root = new QWidget;
    root->setObjectName(QStringLiteral("root"));
    auto* root_layout = new QVBoxLayout(root);
    root_layout->setContentsMargins(0, 0, 0, 0);
    root_layout->setSpacing(0);
    scroll->setWidget(root);

    auto* shell = new QWidget;
    shell->setObjectName(QStringLiteral("contentShell"));
    shell->setMaximumWidth(1560);
    root_layout->addWidget(shell, 0, Qt::AlignHCenter | Qt::AlignTop);
    root_layout->addStretch(1);
    auto* column = new QVBoxLayout(shell);
    column->setContentsMargins(16, 18, 16, 18);
    column->setSpacing(14);

    // Brand header.
    auto* brand_row = new QHBoxLayout;
    brand_row->setSpacing(18);
    auto* brand_text = new QVBoxLayout;
    brand_text->addWidget(make_label(to_qstring(meta::COMPANY_NAME), "brandEyebrow"));
    brand_text->addWidget(make_label(to_qstring(meta::APP_NAME), "productTitle"));
    brand_text->addWidget(
        make_label(QStringLiteral("Version ") + to_qstring(meta::APP_VERSION) +
                       QStringLiteral("  |  Official downloads, updates, and support live at ") +
                       to_qstring(meta::website_host()),
                   "detailLabel", true));
    brand_row->addLayout(brand_text);
    brand_row->addStretch();
    website_button = make_side_button(QStringLiteral("Official website"), "secondaryButton");
    update_button = make_side_button(QStringLiteral("Check for updates"));
    auto* quick_start_button = make_side_button(QStringLiteral("Quick start guide"));
    auto* brand_buttons = new QVBoxLayout;
    brand_buttons->addWidget(website_button);
    brand_buttons->addWidget(update_button);
    brand_buttons->addWidget(quick_start_button);
    brand_row->addLayout(brand_buttons);
    column->addLayout(brand_row);

    // Sync setup.
    auto* setup = new QGroupBox(QStringLiteral("Sync setup"));
    auto* grid = new QGridLayout(setup);
    grid->setHorizontalSpacing(18);
    grid->setVerticalSpacing(16);
    grid->setColumnStretch(0, 0);
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(2, 0);

    account_selector = new QComboBox;
    account_selector->setMinimumContentsLength(22);
    account_status_label =
        make_label(QStringLiteral("Add a Google account to begin."), "detailLabel", true);
    auto* account_content = new QVBoxLayout;
    account_content->addWidget(account_selector);
    account_content->addWidget(account_status_label);
    add_account_button = make_side_button(QStringLiteral("Add Google account"));
    reconnect_button = make_side_button(QStringLiteral("Reconnect selected"));
    disconnect_button = make_side_button(QStringLiteral("Disconnect selected"));
    remove_account_button = make_side_button(QStringLiteral("Remove selected"), "secondaryButton");
    grid->addWidget(make_label(QStringLiteral("Google accounts")), 0, 0);
    grid->addLayout(account_content, 0, 1);
    grid->addLayout(button_stack({add_account_button, reconnect_button, disconnect_button,
                                  remove_account_button}),
                    0, 2);

    destination_label =
        make_label(QStringLiteral("No Google account selected"), "detailLabel", true);
    destination_button = make_side_button(QStringLiteral("Choose Drive folder"));
    create_destination_button =
        make_side_button(QStringLiteral("Create Drive folder"), "secondaryButton");
    grid->addWidget(make_label(QStringLiteral("Drive destination")), 1, 0);
    grid->addWidget(destination_label, 1, 1);
    grid->addLayout(button_stack({destination_button, create_destination_button}), 1, 2);

    source_table = new QTableWidget(0, 4);
    source_table->setObjectName(QStringLiteral("sourceTable"));
    source_table->setHorizontalHeaderLabels(
        {QStringLiteral("Local source folder"), QStringLiteral("Drive destination root"),
         QStringLiteral("Drive subfolder path"), QStringLiteral("Final Drive target")});
    source_table->setMinimumHeight(120);
    source_table->setMaximumHeight(180);
    source_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    source_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    source_table->setSelectionMode(QAbstractItemView::SingleSelection);
    source_table->setAlternatingRowColors(false);
    source_table->setWordWrap(false);
    source_table->verticalHeader()->setVisible(false);
    source_table->verticalHeader()->setDefaultSectionSize(30);
    QHeaderView* header = source_table->horizontalHeader();
    header->setStretchLastSection(false);
    header->setSectionResizeMode(0, QHeaderView::Stretch);
    header->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(2, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(3, QHeaderView::Stretch);

    auto* details = new QGroupBox(QStringLiteral("Selected mapping details"));
    auto* details_grid = new QGridLayout(details);
    details_grid->setHorizontalSpacing(12);
    details_grid->setVerticalSpacing(6);
    details_grid->setColumnStretch(1, 1);
    mapping_detail_local = _mapping_detail_label();
    mapping_detail_root = _mapping_detail_label();
    mapping_detail_subfolder = _mapping_detail_label();
    mapping_detail_target = _mapping_detail_label();
    const std::pair<const char*, QLabel*> detail_rows[] = {
        {"Local source folder", mapping_detail_local},
        {"Drive destination root", mapping_detail_root},
        {"Drive subfolder path", mapping_detail_subfolder},
        {"Final Drive target", mapping_detail_target},
    };
    int detail_row = 0;
    for (const auto& [heading, value] : detail_rows) {
        details_grid->addWidget(make_label(QString::fromLatin1(heading), "detailLabel"), detail_row,
                                0);
        details_grid->addWidget(value, detail_row, 1);
        ++detail_row;
    }

    auto* mapping_content = new QVBoxLayout;
    mapping_content->addWidget(source_table);
    mapping_content->addWidget(make_label(
        QStringLiteral("Mappings shown for the selected account. Monitoring runs across all "
                       "configured accounts."),
        "detailLabel"));
    mapping_content->addWidget(details);
    add_source_button = make_side_button(QStringLiteral("Add source folder"));
    edit_source_button = make_side_button(QStringLiteral("Edit Drive mapping"));
    remove_source_button = make_side_button(QStringLiteral("Remove selected"));
    grid->addWidget(make_label(QStringLiteral("Folder mappings")), 2, 0);
    grid->addLayout(mapping_content, 2, 1);
    grid->addLayout(button_stack({add_source_button, edit_source_button, remove_source_button}), 2,
                    2);
    column->addWidget(setup);

    // Preferences: the states are set before the signals are connected, so
    // building the window runs no preference handler.
    startup_checkbox =
        new QCheckBox(QStringLiteral("Start automatically when I sign in to Windows"));
    quiet_checkbox = new QCheckBox(QStringLiteral("Start quietly in the background"));
    auto_update_checkbox =
        new QCheckBox(QStringLiteral("Check for updates automatically once per day"));
    existing_checkbox = new QCheckBox(
        QStringLiteral("Sync files already in the source folder when monitoring starts"));
    startup_checkbox->setChecked(sign_in_start_enabled());
    quiet_checkbox->setChecked(settings.quiet_start);
    auto_update_checkbox->setChecked(settings.auto_check_updates);
    existing_checkbox->setChecked(settings.sync_existing_on_start);
    for (QCheckBox* box :
         {startup_checkbox, quiet_checkbox, auto_update_checkbox, existing_checkbox}) {
        column->addWidget(box);
    }

    monitoring_progress_label = make_label(QString(), "detailLabel", true);
    monitoring_progress_label->hide();
    column->addWidget(monitoring_progress_label);

    // Status pill and monitoring buttons.
    auto* controls = new QHBoxLayout;
    status_label = make_label(QString(), "statusLabel");
    retry_button = make_control_button(QStringLiteral("Retry queued uploads"));
    stop_button = make_control_button(QStringLiteral("Stop monitoring"));
    start_button = make_control_button(QStringLiteral("Start monitoring"));
    exit_button = make_control_button(QStringLiteral("Exit app"), "secondaryButton");
    controls->addWidget(status_label);
    controls->addStretch();
    controls->addWidget(retry_button);
    controls->addWidget(stop_button);
    controls->addWidget(start_button);
    controls->addWidget(exit_button);
    column->addLayout(controls);

    // Activity.
    auto* activity_header = new QHBoxLayout;
    auto* export_button = make_button(QStringLiteral("Export support bundle"), 190, 280);
    auto* reset_button = make_button(QStringLiteral("Reset local data"), 180, 280);
    activity_header->addWidget(make_label(QStringLiteral("Activity")));
    activity_header->addStretch();
    activity_header->addWidget(export_button);
    activity_header->addWidget(reset_button);
    column->addLayout(activity_header);

    log = new QTextEdit;
    log->setObjectName(QStringLiteral("activityLog"));
    log->setReadOnly(true);
    log->setAcceptRichText(false);
    column->addWidget(log);

    // Signals, each to the handler of the workflow that owns it.
    connect(website_button, &QPushButton::clicked, this, &MainWindow::open_product_page);
    connect(update_button, &QPushButton::clicked, this, [this] { check_for_updates(true); });
    connect(quick_start_button, &QPushButton::clicked, this, &MainWindow::show_quick_start);
    connect(account_selector, &QComboBox::currentIndexChanged, this,
            &MainWindow::change_active_account);
    connect(add_account_button, &QPushButton::clicked, this, &MainWindow::add_account);
    connect(reconnect_button, &QPushButton::clicked, this, &MainWindow::reconnect_account);
    connect(disconnect_button, &QPushButton::clicked, this, &MainWindow::disconnect_drive);
    connect(remove_account_button, &QPushButton::clicked, this, &MainWindow::remove_account);
    connect(destination_button, &QPushButton::clicked, this, &MainWindow::choose_destination);
    connect(create_destination_button, &QPushButton::clicked, this,
            &MainWindow::create_destination);
    connect(source_table, &QTableWidget::itemSelectionChanged, this, [this] {
        refresh_status();
        refresh_mapping_details();
    });
    connect(add_source_button, &QPushButton::clicked, this, &MainWindow::add_source);
    connect(edit_source_button, &QPushButton::clicked, this, &MainWindow::edit_source);
    connect(remove_source_button, &QPushButton::clicked, this, &MainWindow::remove_source);
    connect(startup_checkbox, &QCheckBox::toggled, this, &MainWindow::change_autostart);
    connect(quiet_checkbox, &QCheckBox::toggled, this, &MainWindow::change_quiet_setting);
    connect(auto_update_checkbox, &QCheckBox::toggled, this,
            &MainWindow::change_auto_update_setting);
    connect(existing_checkbox, &QCheckBox::toggled, this, &MainWindow::change_existing_setting);
    connect(retry_button, &QPushButton::clicked, this, [this] {
        try {
            engine->retry_now();
        } catch (const std::exception& error) {
            add_error("Retry failed", error);
        }
    });
    connect(stop_button, &QPushButton::clicked, this, &MainWindow::stop_monitoring);
    connect(start_button, &QPushButton::clicked, this, &MainWindow::start_monitoring);
    connect(exit_button, &QPushButton::clicked, this, &MainWindow::exit_app);
    connect(export_button, &QPushButton::clicked, this, &MainWindow::export_support_bundle);
    connect(reset_button, &QPushButton::clicked, this, &MainWindow::reset_local_data);
}

void MainWindow::_apply_initial_window_size() {
    QScreen* screen = this->screen();
    if (screen == nullptr) {
        screen = QGuiApplication::primaryScreen();
    }
    if (screen == nullptr) {
        _apply_window_size_for(std::nullopt);
        return;
    }
    _apply_window_size_for(screen->availableGeometry().size());
}

void MainWindow::_apply_window_size_for(std::optional<QSize> available) {
    setMinimumSize(MINIMUM_WINDOW_SIZE);
    // Qt keeps the resized window within its minimum size.
    resize(initial_window_size(available));
}

}  // namespace corvane::app
