/*
 * Builds the channel table and a settings sheet, and turns what the user does in them into calls
 * to the handlers. Table text is pulled from the source on each reloadData. The sheet is filled by
 * setSettings, opened by beginSettingsSheet and read back by settings. The OK and Cancel buttons
 * only report an action; the sheet then stays open until endSettingsSheet hides it.
 */
#include "QtRssPane.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIntValidator>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "FolderChooserPopupButton.h"
#include "QtControls.h"
#include "QtFolderChooser.h"
#include "QtFolderDialog.h"

namespace ui {

namespace {

// Hands the table's keys to the pane before the table sees them.
class QtRssTableKeys : public QObject {
public:
    QtRssTableKeys(QtRssPane& pane, QObject* parent) : QObject(parent), m_pane(pane) {}

protected:
    bool eventFilter(QObject* watched, QEvent* e) override
    {
        if (e->type() == QEvent::KeyPress && m_pane.tableKey(static_cast<QKeyEvent*>(e)->key()))
            return true;
        return QObject::eventFilter(watched, e);
    }

private:
    QtRssPane& m_pane;
};

} // namespace

QtRssPane::QtRssPane(FolderChooserPopupButton& saveDir)
    : QtPaneOf<RssPaneView>(520, 360), m_dialog(new QtFolderDialog())
{
    saveDir.setFolderDialog(m_dialog.get());
    QVBoxLayout* outer = new QVBoxLayout(m_widget);
    m_table = new QTableWidget(0, 4, m_widget);
    m_table->setHorizontalHeaderLabels(
        {QStringLiteral("Channel"), QStringLiteral("Subscribed"), QStringLiteral("Keep"), QStringLiteral("New items")});
    m_table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    for (int c = 1; c < 4; ++c)
        m_table->horizontalHeader()->setSectionResizeMode(c, QHeaderView::ResizeToContents);
    m_table->setWordWrap(false);
    m_table->verticalHeader()->hide();
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Parented to the table, which thus deletes the filter.
    m_table->installEventFilter(new QtRssTableKeys(*this, m_table));
    outer->addWidget(m_table);
    QHBoxLayout* buttons = new QHBoxLayout();
    buttons->addWidget(newPlainLabel("Double-click a channel to change its settings.", m_widget));
    buttons->addStretch();
    QPushButton* add = new QPushButton(QStringLiteral("Add Channel..."), m_widget);
    buttons->addWidget(add);
    outer->addLayout(buttons);
    QObject::connect(add, &QPushButton::clicked, m_widget, [this] { act(AddUrl); });
    QObject::connect(m_table, &QTableWidget::cellDoubleClicked, m_widget, [this](int row, int) {
        if (m_edit)
            m_edit(row);
    });

    m_sheet = new QDialog(m_widget);
    m_sheet->setWindowTitle(QStringLiteral("Channel Settings"));
    // Window modal and opened with show, so the caller does not wait; the outcome arrives through
    // act.
    m_sheet->setWindowModality(Qt::WindowModal);
    QVBoxLayout* sv = new QVBoxLayout(m_sheet);
    m_name = newPlainLabel("", m_sheet);
    QFont bold = m_name->font();
    bold.setBold(true);
    m_name->setFont(bold);
    sv->addWidget(m_name);
    m_subscribed = new QCheckBox(QStringLiteral("Subscribed"), m_sheet);
    m_autoDownload = new QCheckBox(QStringLiteral("Download new items at once"), m_sheet);
    sv->addWidget(m_subscribed);
    sv->addWidget(m_autoDownload);
    QHBoxLayout* keep = new QHBoxLayout();
    m_autoDelete = new QCheckBox(QStringLiteral("Keep only the last"), m_sheet);
    m_fifo = new QLineEdit(m_sheet);
    // The validator limits typing only. An emptied field is still possible, and settings then
    // returns an empty fifo.
    m_fifo->setValidator(new QIntValidator(0, 100000, m_fifo));
    m_fifo->setFixedWidth(60);
    keep->addWidget(m_autoDelete);
    keep->addWidget(m_fifo);
    keep->addWidget(new QLabel(QStringLiteral("items"), m_sheet));
    keep->addStretch();
    sv->addLayout(keep);
    QFormLayout* f = new QFormLayout();
    m_freq = new QComboBox(m_sheet);
    m_freq->addItems({QStringLiteral("Every hour"), QStringLiteral("Every 3 hours"), QStringLiteral("Every 12 hours"),
                      QStringLiteral("Every day")});
    f->addRow(QStringLiteral("Check:"), m_freq);
    m_saveDir = new QtFolderChooser(saveDir, m_sheet);
    f->addRow(QStringLiteral("Save in:"), m_saveDir);
    sv->addLayout(f);
    QHBoxLayout* sb = new QHBoxLayout();
    sb->addStretch();
    QPushButton* cancel = new QPushButton(QStringLiteral("Cancel"), m_sheet);
    QPushButton* ok = new QPushButton(QStringLiteral("OK"), m_sheet);
    ok->setDefault(true);
    sb->addWidget(cancel);
    sb->addWidget(ok);
    sv->addLayout(sb);
    QObject::connect(ok, &QPushButton::clicked, m_widget, [this] { act(SettingsOK); });
    QObject::connect(cancel, &QPushButton::clicked, m_widget, [this] { act(SettingsCancel); });
    // Sent when Escape or the title bar closes the sheet. The Cancel button reports by itself and
    // does not reject the dialog, so each way out reports once.
    QObject::connect(m_sheet, &QDialog::rejected, m_widget, [this] { act(SettingsCancel); });
    // activated comes only from a choice by the user, so setSettings can set the index without a
    // Freq action.
    QObject::connect(m_freq, QOverload<int>::of(&QComboBox::activated), m_widget, [this](int) { act(Freq); });
}

// The connection on the sheet captures this pane, whose members are gone after this body, so a
// signal sent later must find no receiver. m_sheet is null if the dialog is already destroyed.
QtRssPane::~QtRssPane()
{
    if (m_sheet)
        QObject::disconnect(m_sheet, nullptr, nullptr, nullptr);
}

// Without a rows function the table is emptied. cell is called for 4 columns of each row, so it
// must be set whenever rows gives more than 0. The selection goes with the old items.
void QtRssPane::reloadData()
{
    const int rows = m_source.rows ? m_source.rows() : 0;
    m_table->clearContents();
    m_table->setRowCount(rows);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < 4; ++c)
            m_table->setItem(r, c, new QTableWidgetItem(QString::fromStdString(m_source.cell(r, c))));
}

// Gives one entry per row, though four cells are selected in each; the result is not sorted here.
std::vector<int> QtRssPane::selectedRows() const
{
    std::vector<int> rows;
    for (const QModelIndex& i : m_table->selectionModel()->selectedRows())
        rows.push_back(i.row());
    return rows;
}

bool QtRssPane::tableKey(int qtKey)
{
    // The key codes of the Delete (Backspace) and forward-delete keys.
    const int code = qtKey == Qt::Key_Backspace ? 51 : qtKey == Qt::Key_Delete ? 117 : -1;
    // Other keys give -1 and stay with the table, as do keys the handler answers with false.
    return code >= 0 && m_key && m_key(code);
}

void QtRssPane::setSettings(const Settings& s)
{
    m_subscribed->setChecked(s.subscribed);
    m_autoDelete->setChecked(s.autoDelete);
    m_autoDownload->setChecked(s.autoDownload);
    m_fifo->setText(QString::fromStdString(s.fifo));
    setPlainText(m_name, s.name);
    m_saveDir->setVisible(s.saveDirShown);
    m_saveDir->refresh();
    // frequency is the place in the list: 0 is every hour, 3 every day.
    m_freq->setCurrentIndex(s.frequency);
}

RssPaneView::Settings QtRssPane::settings() const
{
    Settings s;
    s.subscribed = m_subscribed->isChecked();
    s.autoDelete = m_autoDelete->isChecked();
    s.autoDownload = m_autoDownload->isChecked();
    s.fifo = m_fifo->text().toStdString();
    s.name = m_name->text().toStdString();
    // isHidden tells the state setVisible gave the chooser; isVisible would also be false whenever
    // the sheet is closed.
    s.saveDirShown = !m_saveDir->isHidden();
    s.frequency = m_freq->currentIndex();
    return s;
}

void QtRssPane::beginSettingsSheet()
{
    m_sheet->show();
    m_sheet->raise();
}

void QtRssPane::endSettingsSheet()
{
    // Hiding must not reach the owner as a cancel, for instance after an OK, so rejected is cut
    // off first and joined again afterwards. The disconnect takes off every receiver of rejected,
    // and only this pane's is put back.
    QObject::disconnect(m_sheet, &QDialog::rejected, nullptr, nullptr);
    m_sheet->hide();
    QObject::connect(m_sheet, &QDialog::rejected, m_widget, [this] { act(SettingsCancel); });
}

bool QtRssPane::settingsSheetOpen() const { return m_sheet && m_sheet->isVisible(); }

} // namespace ui
