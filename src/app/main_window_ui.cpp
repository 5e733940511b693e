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
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>

#include "app/controls_row_layout.h"
#include "app/desktop_words.h"
#include "app/field_name.h"
#include "app/fitted_label.h"
#include "app/main_window.h"
#include "app/mapping_columns.h"
#include "app/qt_text.h"
#include "app/status_pill.h"
#include "app/window_size.h"
#include "app/workflows/mappings.h"
#include "app/workflows/monitoring.h"
#include "core/install/autostart.h"
#include "core/install/meta.h"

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

// Between the buttons of a stack, which would otherwise take the spacing of
// the layout around it.
constexpr int BUTTON_GAP = 6;

// A row heading of the setup group: at the top of its row, its text level
// with the middle of the row's first control.
QLabel* row_heading(const QString& text) {
    auto* label = make_label(text);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setContentsMargins(0, 10, 0, 0);
    return label;
}

QPushButton* make_side_button(const QString& text, const char* object_name = nullptr) {
    return make_button(text, 220, 260, object_name);
}

// The controls row's buttons: 170 to 240 wide, where the 170 is the row's
// to give up on a narrow window (a widget's own minimum width could only clip).
constexpr int CONTROL_BUTTON_WIDTH = 170;

QPushButton* make_control_button(const QString& text, const char* object_name = nullptr) {
    QPushButton* button = make_button(text, 0, 240, object_name);
    // A style hook: narrower side padding, so the row fits one line at 1100.
    button->setProperty("controlRow", true);
    return button;
}

// The centred column. It asks for its maximum width, so it fills the page
// up to that width whatever its texts need, and a text that changes (the
// status) cannot move the whole column sideways.
class ContentColumn : public QWidget {
public:
    QSize sizeHint() const override {
        QSize hint = QWidget::sizeHint();
        hint.setWidth(std::max(hint.width(), maximumWidth()));
        return hint;
    }
};

// A column of buttons that ends in a stretch, so they sit at the top of their row.
QVBoxLayout* button_stack(std::initializer_list<QPushButton*> buttons) {
    auto* stack = new QVBoxLayout;
    stack->setSpacing(BUTTON_GAP);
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

    auto* shell = new ContentColumn;
    shell->setObjectName(QStringLiteral("contentShell"));
    shell->setMaximumWidth(1560);
    root_layout->addWidget(shell, 0, Qt::AlignHCenter | Qt::AlignTop);
    root_layout->addStretch(1);
    auto* column = new QVBoxLayout(shell);
    // A lower top margin: with a 35-pixel title bar on a 768-pixel screen the
    // status row still ends above the fold.
    column->setContentsMargins(16, 12, 16, 18);
    column->setSpacing(12);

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
    // The text takes the free width, so the version line wraps only when
    // the window is narrow.
    brand_row->addLayout(brand_text, 1);
    brand_row->addStretch(0);
    website_button_ = make_side_button(QStringLiteral("Official website"), "secondaryButton");
    update_button_ = make_side_button(QStringLiteral("Check for updates"));
    auto* quick_start_button = make_side_button(QStringLiteral("Quick start guide"));
    auto* brand_buttons = new QVBoxLayout;
    brand_buttons->setSpacing(BUTTON_GAP);
    for (QPushButton* button : {website_button_, update_button_, quick_start_button}) {
        // A style hook: the header's links are lower than the page's buttons.
        button->setProperty("headerLink", true);
    }
    brand_buttons->addWidget(website_button_);
    brand_buttons->addWidget(update_button_);
    brand_buttons->addWidget(quick_start_button);
    brand_row->addLayout(brand_buttons);
    column->addLayout(brand_row);

    // Sync setup: headings, content, and two columns of buttons. The rows
    // whose content is short (accounts, destination) use both button columns,
    // so they are no taller than their content needs; the mappings' content
    // takes the first button column's width too.
    auto* setup = new QGroupBox(QStringLiteral("Sync setup"));
    auto* grid = new QGridLayout(setup);
    // Closer than the page's sections, so the two button columns fit the
    // narrowest window.
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(12);
    grid->setColumnStretch(0, 0);
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(2, 0);
    grid->setColumnStretch(3, 0);

    account_selector_ = new QComboBox;
    account_selector_->setMinimumContentsLength(22);
    // Sized by that length, not by the longest account name, so a long name
    // cannot widen the page; the box still fills its column.
    account_selector_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    account_status_label_ =
        make_label(QStringLiteral("Add a Google account to begin."), "detailLabel", true);
    auto* account_content = new QVBoxLayout;
    account_content->setSpacing(4);
    account_content->addWidget(account_selector_);
    account_content->addWidget(account_status_label_);
    account_content->addStretch(1);
    add_account_button_ = make_side_button(QStringLiteral("Add Google account"));
    reconnect_button_ = make_side_button(QStringLiteral("Reconnect selected"));
    disconnect_button_ = make_side_button(QStringLiteral("Disconnect selected"));
    remove_account_button_ = make_side_button(QStringLiteral("Remove selected"), "secondaryButton");
    grid->addWidget(row_heading(QStringLiteral("Google accounts")), 0, 0);
    grid->addLayout(account_content, 0, 1);
    grid->addLayout(button_stack({add_account_button_, disconnect_button_}), 0, 2);
    grid->addLayout(button_stack({reconnect_button_, remove_account_button_}), 0, 3);

    // One line: a long folder name is elided, whole in the tooltip.
    auto* destination = new FittedLabel(Qt::ElideMiddle);
    destination->setObjectName(QStringLiteral("detailLabel"));
    destination->setText(QStringLiteral("No Google account selected"));
    destination_label_ = destination;
    destination_button_ = make_side_button(QStringLiteral("Choose Drive folder"));
    create_destination_button_ =
        make_side_button(QStringLiteral("Create Drive folder"), "secondaryButton");
    grid->addWidget(row_heading(QStringLiteral("Drive destination")), 1, 0);
    // The link's address is made when it is clicked, from the selected account.
    open_in_drive_link_ = new QLabel(QStringLiteral("<a href=\"#drive-folder\">Open in Drive</a>"));
    open_in_drive_link_->setTextFormat(Qt::RichText);
    open_in_drive_link_->setTextInteractionFlags(Qt::LinksAccessibleByMouse |
                                                 Qt::LinksAccessibleByKeyboard);
    open_in_drive_link_->setVisible(false);
    // The link beside the name, on the heading's line, so the row stays as
    // low as its buttons; a long name gives way to it.
    auto* destination_content = new QHBoxLayout;
    destination_content->setContentsMargins(0, 10, 0, 0);
    destination_content->setSpacing(12);
    destination_label_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    open_in_drive_link_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    destination_content->addWidget(destination_label_);
    destination_content->addWidget(open_in_drive_link_);
    destination_content->addStretch(1);
    grid->addLayout(destination_content, 1, 1);
    grid->addLayout(button_stack({destination_button_}), 1, 2);
    grid->addLayout(button_stack({create_destination_button_}), 1, 3);

    source_table_ = new QTableWidget(0, 4);
    auto* header = new MappingHeader;
    source_table_->setHorizontalHeader(header);
    source_table_->setObjectName(QStringLiteral("sourceTable"));
    source_table_->setHorizontalHeaderLabels(
        {QStringLiteral("Local source folder"), QStringLiteral("Drive destination root"),
         QStringLiteral("Drive subfolder path"), QStringLiteral("Final Drive target")});
    source_table_->setMinimumHeight(120);
    source_table_->setMaximumHeight(180);
    // As tall as its rows, within those bounds: a table of two mappings
    // leaves no empty rows above the fold.
    source_table_->setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents);
    source_table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    source_table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    source_table_->setSelectionMode(QAbstractItemView::SingleSelection);
    source_table_->setAlternatingRowColors(false);
    source_table_->setWordWrap(false);
    source_table_->verticalHeader()->setVisible(false);
    source_table_->verticalHeader()->setDefaultSectionSize(30);
    header->setStretchLastSection(false);
    header->setSectionResizeMode(0, QHeaderView::Stretch);
    header->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(2, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(3, QHeaderView::Stretch);
    header->fit_words();
    source_table_->setItemDelegate(new MappingCellDelegate(header, source_table_));
    // A cut path keeps its end, where paths differ.
    source_table_->setTextElideMode(Qt::ElideLeft);

    auto* details = new QGroupBox(QStringLiteral("Selected mapping details"));
    details->setObjectName(QStringLiteral("detailsGroup"));
    auto* details_grid = new QGridLayout(details);
    details_grid->setHorizontalSpacing(12);
    details_grid->setVerticalSpacing(3);
    details_grid->setColumnStretch(1, 1);
    mapping_detail_local_ = MappingsWorkflow::_mapping_detail_label();
    mapping_detail_root_ = MappingsWorkflow::_mapping_detail_label();
    mapping_detail_subfolder_ = MappingsWorkflow::_mapping_detail_label();
    mapping_detail_target_ = MappingsWorkflow::_mapping_detail_label();
    const std::pair<const char*, QLabel*> detail_rows[] = {
        {"Local source folder", mapping_detail_local_},
        {"Drive destination root", mapping_detail_root_},
        {"Drive subfolder path", mapping_detail_subfolder_},
        {"Final Drive target", mapping_detail_target_},
    };
    int detail_row = 0;
    for (const auto& [heading, value] : detail_rows) {
        details_grid->addWidget(make_label(QString::fromLatin1(heading), "detailLabel"), detail_row,
                                0);
        details_grid->addWidget(value, detail_row, 1);
        ++detail_row;
    }

    auto* mapping_content = new QVBoxLayout;
    mapping_content->setSpacing(BUTTON_GAP);
    mapping_content->addWidget(source_table_);
    mapping_content->addWidget(make_label(
        QStringLiteral("Mappings shown for the selected account. Monitoring runs across all "
                       "configured accounts."),
        "detailLabel", true));
    mapping_content->addWidget(details);
    add_source_button_ = make_side_button(QStringLiteral("Add source folder"));
    edit_source_button_ = make_side_button(QStringLiteral("Edit Drive mapping"));
    remove_source_button_ = make_side_button(QStringLiteral("Remove selected"));
    grid->addWidget(row_heading(QStringLiteral("Folder mappings")), 2, 0);
    grid->addLayout(mapping_content, 2, 1, 1, 2);
    grid->addLayout(button_stack({add_source_button_, edit_source_button_, remove_source_button_}),
                    2, 3);
    column->addWidget(setup);

    // Preferences: the states are set before the signals are connected, so
    // building the window runs no preference handler.
    startup_checkbox_ = new QCheckBox(QStringLiteral("Start automatically when I sign in to ") +
                                      to_qstring(words::SIGN_IN_TARGET));
    quiet_checkbox_ = new QCheckBox(QStringLiteral("Start quietly in the background"));
    auto_update_checkbox_ =
        new QCheckBox(QStringLiteral("Check for updates automatically once per day"));
    existing_checkbox_ = new QCheckBox(
        QStringLiteral("Sync files already in the source folder when monitoring starts"));
    startup_checkbox_->setChecked(sign_in_start_enabled());
    quiet_checkbox_->setChecked(settings_.quiet_start);
    auto_update_checkbox_->setChecked(settings_.auto_check_updates);
    existing_checkbox_->setChecked(settings_.sync_existing_on_start);
    // Two to a line, in reading order, so the status and monitoring buttons
    // stay above the fold of a 768-pixel screen.
    auto* preferences = new QGridLayout;
    preferences->setHorizontalSpacing(18);
    preferences->setVerticalSpacing(4);
    preferences->setColumnStretch(0, 1);
    preferences->setColumnStretch(1, 1);
    int preference = 0;
    for (QCheckBox* box :
         {startup_checkbox_, quiet_checkbox_, auto_update_checkbox_, existing_checkbox_}) {
        preferences->addWidget(box, preference / 2, preference % 2);
        ++preference;
    }
    column->addLayout(preferences);

    monitoring_progress_label_ = make_label(QString(), "detailLabel", true);
    monitoring_progress_label_->hide();
    column->addWidget(monitoring_progress_label_);

    // Status pill and monitoring buttons.
    // A box layout with a stretch that wraps its buttons below the pill
    // rather than squeezing them when the window is narrow.
    auto* controls = new ControlsRowLayout(CONTROL_BUTTON_WIDTH);
    controls->setSpacing(BUTTON_GAP);
    status_label_ = new StatusPill;
    retry_button_ = make_control_button(QStringLiteral("Retry queued uploads"));
    stop_button_ = make_control_button(QStringLiteral("Stop monitoring"));
    start_button_ = make_control_button(QStringLiteral("Start monitoring"));
    exit_button_ = make_control_button(QStringLiteral("Exit app"), "secondaryButton");
    controls->addWidget(status_label_);
    controls->addWidget(retry_button_);
    controls->addWidget(stop_button_);
    controls->addWidget(start_button_);
    controls->addWidget(exit_button_);
    column->addLayout(controls);
    // Right under the pill: this run's progress, and the queue the pill
    // counts (its own row, so the controls row keeps its room).
    auto* queue_row = new QHBoxLayout;
    run_progress_label_ = make_label(QString(), "detailLabel", true);
    run_progress_label_->hide();
    queue_button_ = make_button(QStringLiteral("Upload queue"), 0, 240, "secondaryButton");
    queue_row->addWidget(queue_button_);
    queue_row->addWidget(run_progress_label_, 1);
    column->addLayout(queue_row);

    // Activity.
    auto* activity_header = new QHBoxLayout;
    export_button_ = make_button(QStringLiteral("Export support bundle"), 190, 280);
    auto* reset_button = make_button(QStringLiteral("Reset local data"), 180, 280);
    activity_header->addWidget(make_label(QStringLiteral("Activity")));
    activity_header->addStretch();
    activity_header->addWidget(export_button_);
    activity_header->addWidget(reset_button);
    column->addLayout(activity_header);

    log_ = new QTextEdit;
    log_->setObjectName(QStringLiteral("activityLog"));
    log_->setReadOnly(true);
    log_->setAcceptRichText(false);
    // Nothing is edited here; an undo history would keep every entry ever shown.
    log_->setUndoRedoEnabled(false);
    column->addWidget(log_);
    // Never so low that its lines are cut: eight lines and the padding.
    log_->ensurePolished();
    log_->setMinimumHeight(log_->fontMetrics().lineSpacing() * 8 + 2 * 10 + 2 * 4);

    // Unique handles for the tests; the object names above are style hooks.
    const std::pair<QObject*, const char*> fields[] = {
        {website_button_, "website_button"},
        {update_button_, "update_button"},
        {quick_start_button, "quick_start_button"},
        {account_selector_, "account_selector"},
        {account_status_label_, "account_status_label"},
        {add_account_button_, "add_account_button"},
        {reconnect_button_, "reconnect_button"},
        {disconnect_button_, "disconnect_button"},
        {remove_account_button_, "remove_account_button"},
        {destination_label_, "destination_label"},
        {open_in_drive_link_, "open_in_drive_link"},
        {destination_button_, "destination_button"},
        {create_destination_button_, "create_destination_button"},
        {source_table_, "source_table"},
        {mapping_detail_local_, "mapping_detail_local"},
        {mapping_detail_root_, "mapping_detail_root"},
        {mapping_detail_subfolder_, "mapping_detail_subfolder"},
        {mapping_detail_target_, "mapping_detail_target"},
        {add_source_button_, "add_source_button"},
        {edit_source_button_, "edit_source_button"},
        {remove_source_button_, "remove_source_button"},
        {startup_checkbox_, "startup_checkbox"},
        {quiet_checkbox_, "quiet_checkbox"},
        {auto_update_checkbox_, "auto_update_checkbox"},
        {existing_checkbox_, "existing_checkbox"},
        {monitoring_progress_label_, "monitoring_progress_label"},
        {status_label_, "status_label"},
        {run_progress_label_, "run_progress_label"},
        {retry_button_, "retry_button"},
        {queue_button_, "queue_button"},
        {stop_button_, "stop_button"},
        {start_button_, "start_button"},
        {exit_button_, "exit_button"},
        {export_button_, "export_button"},
        {reset_button, "reset_button"},
        {log_, "log"},
    };
    for (const auto& [part, field] : fields) {
        name_field(part, field);
    }

    // Signals, each to the handler of the workflow that owns it.
    connect(website_button_, &QPushButton::clicked, this, &MainWindow::open_product_page);
    connect(update_button_, &QPushButton::clicked, this, [this] { check_for_updates(true); });
    connect(quick_start_button, &QPushButton::clicked, this, &MainWindow::show_quick_start);
    connect(account_selector_, &QComboBox::currentIndexChanged, this,
            &MainWindow::change_active_account);
    connect(add_account_button_, &QPushButton::clicked, this, &MainWindow::add_account);
    connect(reconnect_button_, &QPushButton::clicked, this, &MainWindow::reconnect_account);
    connect(disconnect_button_, &QPushButton::clicked, this, &MainWindow::disconnect_drive);
    connect(remove_account_button_, &QPushButton::clicked, this, &MainWindow::remove_account);
    connect(destination_button_, &QPushButton::clicked, this, &MainWindow::choose_destination);
    connect(create_destination_button_, &QPushButton::clicked, this,
            &MainWindow::create_destination);
    connect(open_in_drive_link_, &QLabel::linkActivated, this, &MainWindow::open_in_drive);
    connect(source_table_, &QTableWidget::itemSelectionChanged, this, [this] {
        refresh_status();
        refresh_mapping_details();
    });
    connect(add_source_button_, &QPushButton::clicked, this, &MainWindow::add_source);
    connect(edit_source_button_, &QPushButton::clicked, this, &MainWindow::edit_source);
    connect(remove_source_button_, &QPushButton::clicked, this, &MainWindow::remove_source);
    connect(startup_checkbox_, &QCheckBox::toggled, this, &MainWindow::change_autostart);
    connect(quiet_checkbox_, &QCheckBox::toggled, this, &MainWindow::change_quiet_setting);
    connect(auto_update_checkbox_, &QCheckBox::toggled, this,
            &MainWindow::change_auto_update_setting);
    connect(existing_checkbox_, &QCheckBox::toggled, this, &MainWindow::change_existing_setting);
    connect(retry_button_, &QPushButton::clicked, this,
            [this] { monitoring_->retry_queued_uploads(); });
    connect(queue_button_, &QPushButton::clicked, this, &MainWindow::show_upload_queue);
    connect(stop_button_, &QPushButton::clicked, this, &MainWindow::stop_monitoring);
    connect(start_button_, &QPushButton::clicked, this, &MainWindow::start_monitoring);
    connect(exit_button_, &QPushButton::clicked, this, &MainWindow::exit_app);
    connect(export_button_, &QPushButton::clicked, this, &MainWindow::export_support_bundle);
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
    // The frame is known once the window exists; the first show checks it
    // again before the window appears (see showEvent).
    _apply_window_size_for(screen->availableGeometry().size(), _frame_extent());
}

void MainWindow::_apply_window_size_for(std::optional<QSize> available, QSize frame) {
    const WindowSizes sizes = window_sizes(available, frame);
    setMinimumSize(sizes.minimum);
    resize(sizes.size);
}

QSize MainWindow::_frame_extent() const {
    const QWindow* handle = windowHandle();
    if (handle == nullptr) {
        return {};
    }
    const QMargins margins = handle->frameMargins();
    return {margins.left() + margins.right(), margins.top() + margins.bottom()};
}

void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (!shown_once_) {
        shown_once_ = true;
        // Windows knows the frame here, before the window appears; a window
        // manager tells it only once it has framed the window, which may
        // take a moment after the show.
        _keep_frame_on_screen();
        QTimer::singleShot(0, this, &MainWindow::_keep_frame_on_screen);
        QTimer::singleShot(400, this, &MainWindow::_keep_frame_on_screen);
    }
}

void MainWindow::_keep_frame_on_screen() {
    const QScreen* screen = this->screen();
    if (screen == nullptr || !isVisible() || isMaximized() || isFullScreen()) {
        return;
    }
    const QRect area = screen->availableGeometry();
    const QRect frame = frameGeometry();
    if (area.contains(frame)) {
        return;
    }
    const QSize extent = frame.size() - size();
    const WindowSizes sizes = window_sizes(area.size(), extent);
    setMinimumSize(sizes.minimum);
    const QSize client = size().boundedTo(area.size() - extent).expandedTo(sizes.minimum);
    resize(client);
    const QSize outer = client + extent;
    move(
        std::clamp(frame.x(), area.left(), std::max(area.left(), area.right() + 1 - outer.width())),
        std::clamp(frame.y(), area.top(),
                   std::max(area.top(), area.bottom() + 1 - outer.height())));
}

}  // namespace corvane::app
