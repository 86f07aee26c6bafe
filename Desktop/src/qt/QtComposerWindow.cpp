/*
 * Builds the composer's window and its two sheets once, in the constructor, and afterwards turns
 * user input into calls of the owner's handlers. Qt's parent tree owns the controls, so the raw
 * pointers to them are valid as long as the top-level widget lives. Handlers are looked up when an
 * event arrives, so the owner can set them after construction, and an unset one is skipped.
 * Closing runs from the widget's close event through userClosed to onClose, while destruction by
 * code marks the widget first so that it no longer calls its owner.
 */
#include "QtComposerWindow.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QDragEnterEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolBar>
#include <QUrl>
#include <QVBoxLayout>

#include "QtComposerDrawer.h"
#include "QtControls.h"

namespace ui {

namespace {

// Gives the local paths in a drag, in their order. Web addresses are skipped, so a drag of two
// files and one link gives two paths, and a drag without URLs gives an empty list.
std::vector<std::string> composerDroppedFiles(const QMimeData* data)
{
    std::vector<std::string> out;
    if (!data || !data->hasUrls())
        return out;
    for (const QUrl& u : data->urls())
        if (u.isLocalFile())
            out.push_back(u.toLocalFile().toStdString());
    return out;
}

} // namespace

QtComposerFileList::QtComposerFileList(QWidget* parent) : QListWidget(parent)
{
    setAcceptDrops(true);
    setDropIndicatorShown(true);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setIconSize(QSize(16, 16));
}

void QtComposerFileList::dragEnterEvent(QDragEnterEvent* e)
{
    // Every drag is welcome; what is dropped decides.
    e->acceptProposedAction();
}

// The move event must be accepted as well, since the list's own handling could refuse a position
// after the drag had entered.
void QtComposerFileList::dragMoveEvent(QDragMoveEvent* e) { e->acceptProposedAction(); }

// The list's own drop handling is not called, so no row is added here: showing the new files is
// left to the owner behind onDrop. A refused drop is ignored, which tells the source that nothing
// was taken.
void QtComposerFileList::dropEvent(QDropEvent* e)
{
    const std::vector<std::string> paths = composerDroppedFiles(e->mimeData());
    if (isEnabled() && !paths.empty() && onDrop && onDrop(paths))
        e->acceptProposedAction();
    else
        e->ignore();
}

// With onRemove set, the delete keys end here even when no row is selected; without it they go to
// the list like other keys.
void QtComposerFileList::keyPressEvent(QKeyEvent* e)
{
    if ((e->key() == Qt::Key_Delete || e->key() == Qt::Key_Backspace) && onRemove) {
        // The set hands over each row once, in ascending order. An owner that erases by index
        // should go from the highest down, because removing row 1 turns row 2 into row 1.
        std::set<std::size_t> rows;
        for (const QModelIndex& i : selectionModel()->selectedRows())
            rows.insert(static_cast<std::size_t>(i.row()));
        if (!rows.empty())
            onRemove(rows);
        return;
    }
    QListWidget::keyPressEvent(e);
}

void QtComposerFileList::paintEvent(QPaintEvent* e)
{
    // The list paints first, so that the hint lies on top of its background.
    QListWidget::paintEvent(e);
    if (count() != 0)
        return;
    // A scroll area's contents are painted on its viewport; a painter on the list itself would not
    // work here.
    QPainter p(viewport());
    QFont f = font();
    // Slightly smaller than the list's font: 10 points become 9.
    f.setPointSizeF(f.pointSizeF() * 0.9);
    p.setFont(f);
    p.setPen(Qt::black);
    p.drawText(viewport()->rect(), Qt::AlignCenter, QStringLiteral("[Drag Files And Folders Here]"));
}

// The top-level widget: tells its window when the user closes it.
class QtComposerWindowWidget : public QWidget {
public:
    explicit QtComposerWindowWidget(QtComposerWindow& owner) : m_owner(owner) {}
    bool closingByCode = false;

protected:
    void closeEvent(QCloseEvent* e) override
    {
        // The base class accepts the event, so it goes first and the check below sees its answer.
        QWidget::closeEvent(e);
        // This call stays last: the owner may destroy the QtComposerWindow in it, after which
        // m_owner must not be used.
        if (e->isAccepted() && !closingByCode)
            m_owner.userClosed();
    }

private:
    QtComposerWindow& m_owner;
};

namespace {

QLabel* composerCaption(const char* text, QWidget* parent)
{
    QLabel* l = newPlainLabel(text, parent);
    l->setAlignment(Qt::AlignRight | Qt::AlignTop);
    return l;
}

// A sheet of the composer: window-modal, with OK and Cancel at its foot.
QDialog* composerSheet(QWidget* parent, const char* title, QVBoxLayout*& body, QPushButton*& ok, QPushButton*& cancel)
{
    QDialog* d = new QDialog(parent);
    d->setWindowTitle(QString::fromUtf8(title));
    d->setWindowModality(Qt::WindowModal);
    // The layout starts with a stretch and the button row. Callers insert their fields from index
    // 0 up, which keeps them above both.
    body = new QVBoxLayout(d);
    QHBoxLayout* buttons = new QHBoxLayout();
    buttons->addStretch();
    cancel = new QPushButton(QStringLiteral("Cancel"), d);
    ok = new QPushButton(QStringLiteral("OK"), d);
    // Return presses OK. Neither button closes the sheet by itself; the clicks are only reported,
    // and the handler has to hide it.
    ok->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(ok);
    body->addStretch();
    body->addLayout(buttons);
    return d;
}

} // namespace

QtComposerWindow::QtComposerWindow()
{
    // Only the reference is stored, so passing an object still under construction is fine here.
    QtComposerWindowWidget* top = new QtComposerWindowWidget(*this);
    m_widget = top;
    m_widget->setWindowTitle(QStringLiteral("Zelvo Composer"));
    m_widget->setObjectName(QStringLiteral("composerWindow"));
    m_window.reset(new QtWindow(m_widget));
    QHBoxLayout* outer = new QHBoxLayout(m_widget);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    QWidget* main = new QWidget(m_widget);
    outer->addWidget(main, 1);
    QVBoxLayout* column = new QVBoxLayout(main);

    // Toolbar: icons only, fixed, not customizable (no context menu).
    m_toolbar = new QToolBar(main);
    m_toolbar->setObjectName(QStringLiteral("ComposerWndToolbar"));
    m_toolbar->setMovable(false);
    m_toolbar->setFloatable(false);
    m_toolbar->setContextMenuPolicy(Qt::PreventContextMenu);
    m_sendAndClear.reset(new QtSegmentedControl(2, m_toolbar));
    m_sendAndClear->setLabel(0, "Send");
    m_sendAndClear->setLabel(1, "Clear");
    m_sendAndClear->setToolTip(0, "Send");
    m_sendAndClear->setToolTip(1, "Clear");
    // 25 high as the toolbar item; wider than its 111, which Qt's buttons
    // need for "Get Code" beside "Clear".
    m_sendAndClear->widget()->setFixedSize(151, 25);
    m_toolbar->addWidget(m_sendAndClear->widget());
    m_sendType = new QComboBox(m_toolbar);
    m_sendType->addItem(QStringLiteral("Send"));
    m_sendType->addItem(QStringLiteral("Get Link"));
    m_sendType->addItem(QStringLiteral("Get Code"));
    m_sendType->setToolTip(QStringLiteral("Share via"));
    m_sendType->setMinimumSize(80, 25);
    QWidget* shareVia = new QWidget(m_toolbar);
    QHBoxLayout* shareRow = new QHBoxLayout(shareVia);
    shareRow->setContentsMargins(8, 0, 0, 0);
    shareRow->addWidget(newPlainLabel("Share via", shareVia));
    shareRow->addWidget(m_sendType);
    m_toolbar->addWidget(shareVia)->setObjectName(QStringLiteral("sendTypeButton"));
    // An empty expanding widget takes the spare width and pushes the Browse button to the right
    // end.
    QWidget* flexible = new QWidget(m_toolbar);
    flexible->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    m_toolbar->addWidget(flexible);
    m_browse.reset(new QtSegmentedControl(1, m_toolbar));
    m_browse->setLabel(0, "Browse");
    m_browse->setToolTip(0, "Show the media drawer");
    // Checkable, so the button keeps the drawer's open or closed state and sends toggled for a
    // change by code too.
    m_browse->button(0)->setCheckable(true);
    m_toolbar->addWidget(m_browse->widget());
    column->addWidget(m_toolbar);

    QGridLayout* grid = new QGridLayout();
    grid->setColumnStretch(1, 1);
    m_icon = new QLabel(main);
    m_icon->setFixedSize(48, 48);
    m_icon->setAlignment(Qt::AlignCenter);
    // The icon spans the first two rows, beside both the name and the sender line.
    grid->addWidget(m_icon, 0, 0, 2, 1, Qt::AlignTop | Qt::AlignHCenter);
    QHBoxLayout* nameRow = new QHBoxLayout();
    m_infoButton = new QPushButton(QStringLiteral("Package name"), main);
    m_infoButton->setObjectName(QStringLiteral("infoButton"));
    // Shares its place in the row with the info button; it starts hidden so that one of the two
    // shows.
    m_nameFieldLabel = newPlainLabel("Package name:", main);
    m_nameFieldLabel->hide();
    m_name = new QLineEdit(main);
    m_name->setObjectName(QStringLiteral("nameField"));
    m_size = newPlainLabel("", main);
    m_size->setMinimumWidth(110);
    m_size->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    nameRow->addWidget(m_infoButton);
    nameRow->addWidget(m_nameFieldLabel);
    nameRow->addWidget(m_name, 1);
    nameRow->addWidget(m_size);
    grid->addLayout(nameRow, 0, 1);
    QHBoxLayout* fromRow = new QHBoxLayout();
    m_fromLabel = newPlainLabel("From:", main);
    m_editEmail = new QPushButton(main);
    m_editEmail->setFlat(true);
    m_editEmail->setCursor(Qt::PointingHandCursor);
    m_editEmail->setStyleSheet(QStringLiteral("color: #1a4fb0; text-align: left;"));
    m_editEmail->setObjectName(QStringLiteral("editEmailLink"));
    fromRow->addWidget(m_fromLabel);
    fromRow->addWidget(m_editEmail, 1);
    grid->addLayout(fromRow, 1, 1);

    m_toLabel = composerCaption("To:", main);
    m_recipients = new QLineEdit(main);
    m_recipients->setObjectName(QStringLiteral("emailAddressesField"));
    m_recipients->setPlaceholderText(QStringLiteral("Recipients' e-mail addresses, separated by commas"));
    grid->addWidget(m_toLabel, 2, 0);
    grid->addWidget(m_recipients, 2, 1);
    m_subjectLabel = composerCaption("Subject:", main);
    // One grid cell holds both the subject and the description field, so the owner can swap them
    // by visibility without touching the grid. The description starts hidden.
    QVBoxLayout* subjectCell = new QVBoxLayout();
    m_subject = new QLineEdit(main);
    m_subject->setObjectName(QStringLiteral("subjectField"));
    m_description2 = new QPlainTextEdit(main);
    m_description2->setObjectName(QStringLiteral("descriptionField2"));
    m_description2->setFixedHeight(80);
    m_description2->hide();
    subjectCell->addWidget(m_subject);
    subjectCell->addWidget(m_description2);
    grid->addWidget(m_subjectLabel, 3, 0);
    grid->addLayout(subjectCell, 3, 1);
    m_messageLabel = composerCaption("Message:", main);
    m_message = new QPlainTextEdit(main);
    m_message->setObjectName(QStringLiteral("messageField"));
    m_message->setFixedHeight(100);
    grid->addWidget(m_messageLabel, 4, 0);
    grid->addWidget(m_message, 4, 1);
    m_filesLabel = composerCaption("Files:", main);
    m_files = new QtComposerFileList(main);
    m_files->setObjectName(QStringLiteral("fileTable"));
    grid->addWidget(m_filesLabel, 5, 0);
    grid->addWidget(m_files, 5, 1);
    // The file list's row takes the extra height when the window grows; the message and
    // description fields have fixed heights.
    grid->setRowStretch(5, 1);
    column->addLayout(grid, 1);
    QHBoxLayout* foot = new QHBoxLayout();
    m_passwordButton = new QPushButton(QStringLiteral("Password..."), main);
    m_passwordButton->setObjectName(QStringLiteral("passwordButton"));
    foot->addWidget(m_passwordButton);
    foot->addStretch();
    m_terms = new QPushButton(QStringLiteral("Terms of Service"), main);
    m_terms->setFlat(true);
    m_terms->setCursor(Qt::PointingHandCursor);
    m_terms->setStyleSheet(QStringLiteral("color: #1a4fb0;"));
    foot->addWidget(m_terms);
    column->addLayout(foot);

    // The drawer at the window's side, closed at first.
    m_drawer = new QtComposerDrawer(QtComposerDrawer::defaultMediaFolders(), QDir::homePath().toStdString(), m_widget);
    m_drawer->setFixedWidth(240);
    m_drawer->hide();
    outer->addWidget(m_drawer);
    // The widget is the connection's context, so the connection ends when the widget is deleted.
    QObject::connect(m_browse->button(0), &QToolButton::toggled, m_widget, [this](bool open) {
        m_drawer->setVisible(open);
        // The window grows and shrinks by the drawer's width, so the main part keeps its size: 560
        // wide becomes 800 with the 240 wide drawer open, and 560 again when it closes.
        m_widget->resize(m_widget->width() + (open ? m_drawer->width() : -m_drawer->width()), m_widget->height());
    });

    QVBoxLayout* body = nullptr;
    QPushButton* ok = nullptr;
    QPushButton* cancel = nullptr;
    m_passwordPanel = composerSheet(m_widget, "Package Password", body, ok, cancel);
    body->insertWidget(0, newPlainLabel("Protect this package with a password:", m_passwordPanel));
    m_password1 = new QLineEdit(m_passwordPanel);
    m_password1->setEchoMode(QLineEdit::Password);
    m_password2 = new QLineEdit(m_passwordPanel);
    m_password2->setEchoMode(QLineEdit::Password);
    body->insertWidget(1, m_password1);
    body->insertWidget(2, newPlainLabel("Again:", m_passwordPanel));
    body->insertWidget(3, m_password2);
    // Connected before the next composerSheet call, which overwrites ok and cancel with the other
    // sheet's buttons.
    QObject::connect(ok, &QPushButton::clicked, m_passwordPanel, [this] {
        if (onPasswordOK)
            onPasswordOK();
    });
    QObject::connect(cancel, &QPushButton::clicked, m_passwordPanel, [this] {
        if (onPasswordCancel)
            onPasswordCancel();
    });

    // The three local pointers now refer to this sheet; the password sheet keeps its own layout
    // and buttons through its parent tree.
    m_descriptionPanel = composerSheet(m_widget, "Package Description", body, ok, cancel);
    body->insertWidget(0, newPlainLabel("Name:", m_descriptionPanel));
    m_name2 = new QLineEdit(m_descriptionPanel);
    m_name2->setObjectName(QStringLiteral("nameField2"));
    body->insertWidget(1, m_name2);
    body->insertWidget(2, newPlainLabel("Description:", m_descriptionPanel));
    m_description = new QPlainTextEdit(m_descriptionPanel);
    body->insertWidget(3, m_description);
    QObject::connect(ok, &QPushButton::clicked, m_descriptionPanel, [this] {
        if (onDescriptionOK)
            onDescriptionOK();
    });
    QObject::connect(cancel, &QPushButton::clicked, m_descriptionPanel, [this] {
        if (onDescriptionCancel)
            onDescriptionCancel();
    });

    m_widget->resize(560, 560);
}

// The widget may be in the middle of its own close event when onClose destroys this object, so it
// is hidden at once but deleted later, from the event loop. The pointer is null if Qt has already
// deleted the widget.
QtComposerWindow::~QtComposerWindow()
{
    if (m_widget) {
        // Until the deferred deletion the widget still holds a reference to this object; the mark
        // keeps a late close event from using it.
        static_cast<QtComposerWindowWidget*>(m_widget.data())->closingByCode = true;
        m_widget->hide();
        m_widget->deleteLater();
    }
}

void QtComposerWindow::userClosed()
{
    if (onClose)
        onClose();
}

// Setting a different text moves the cursor and clears the undo history, so an equal text is left
// alone. Callers can therefore refresh the field after each edit without disturbing typing.
void QtComposerWindow::setFieldText(QLineEdit* field, const std::string& text)
{
    const QString t = QString::fromStdString(text);
    if (field->text() != t) {
        const bool blocked = field->blockSignals(true);
        field->setText(t);
        // Puts back the earlier state and not simply false, so a caller that had blocked the
        // signals itself keeps them blocked.
        field->blockSignals(blocked);
    }
}

// Works as setFieldText does. The block covers the area's own signals, so textChanged does not
// reach the owner for a text set by code.
void QtComposerWindow::setAreaText(QPlainTextEdit* area, const std::string& text)
{
    const QString t = QString::fromStdString(text);
    if (area->toPlainText() != t) {
        const bool blocked = area->blockSignals(true);
        area->setPlainText(t);
        area->blockSignals(blocked);
    }
}

} // namespace ui
