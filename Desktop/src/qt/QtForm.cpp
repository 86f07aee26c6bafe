/*
 * Runs a window whose controls are found by outlet name. An accessor looks the widget up, casts it
 * to the kinds it can handle, and otherwise does nothing or returns a neutral value. User input
 * travels from the signals wired in connectAction() through runAction() to the handler stored for
 * that outlet, while closing and the Shift key come in through the event filter on the root
 * widget. Widgets are held by QPointer, so a deleted control reads as a missing one.
 */
#include "QtForm.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeDatabase>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextBrowser>
#include <QTextDocument>
#include <QUrl>
#include <QVBoxLayout>

#include "FolderChooserPopupButton.h"
#include "QtFolderChooser.h"
#include "QtPainter.h"
#include "QtWebView.h"

namespace ui {

namespace {
// Passing the length keeps text after an embedded zero byte.
QString qtFormText(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }
std::string qtFormString(const QString& s) { return s.toUtf8().toStdString(); }

// The picture of a package that brings none of its own (and of an image
// the application lacks): a parcel drawn at the label's size.
QPixmap qtFormParcel(const QSize& size, bool bitTorrent)
{
    // A size with no width or no height would give a null pixmap to paint on, so 64 by 64 stands
    // in.
    QPixmap pm(size.isEmpty() ? QSize(64, 64) : size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    // The margins are wider at the top. A 72 by 72 picture leaves a box 60 wide and 56 high,
    // starting at (6, 10).
    const QRectF box = QRectF(pm.rect()).adjusted(6, 10, -6, -6);
    QLinearGradient g(box.topLeft(), box.bottomLeft());
    g.setColorAt(0, bitTorrent ? QColor(120, 170, 250) : QColor(235, 200, 140));
    g.setColorAt(1, bitTorrent ? QColor(30, 90, 210) : QColor(190, 140, 70));
    p.setBrush(g);
    p.setPen(QPen(QColor(90, 70, 40), 1));
    p.drawRoundedRect(box, 4, 4);
    p.setPen(QPen(QColor(250, 245, 230), 3));
    p.drawLine(QPointF(box.center().x(), box.top()), QPointF(box.center().x(), box.bottom()));
    p.drawLine(QPointF(box.left(), box.center().y()), QPointF(box.right(), box.center().y()));
    return pm;
}
} // namespace

// m_window is built from m_root, which works because m_root is declared, and so initialized,
// before it.
QtForm::QtForm(const std::string& definition, ImageLoader* images)
    : m_definition(definition), m_images(images), m_root(new QWidget()), m_window(m_root)
{
    m_root->setObjectName(qtFormText(definition));
    m_root->installEventFilter(this);
}

QtForm::~QtForm()
{
    // The controller's button still points at m_folderDialog, a member of this form, so the
    // pointer is taken back first. An attached button must therefore still exist at this point.
    if (m_chooser)
        m_chooser->setFolderDialog(nullptr);
    // Handlers are dropped before the widgets go, so that signals sent during teardown do not call
    // back into the controller.
    m_closed = nullptr;
    m_actions.clear();
    // The web views' widgets belong to the window; their wrappers go first.
    m_webViews.clear();
    if (m_root) {
        // From here on, events sent while the window is hidden and deleted no longer pass through
        // this form's filter.
        m_root->removeEventFilter(this);
        m_root->hide();
        delete m_root.data();
    }
}

QtWebView* QtForm::addWebView(const std::string& outlet, QWidget* parent)
{
    // The lookup creates an empty entry for a new outlet. For a name used before, reset() deletes
    // the earlier wrapper.
    std::unique_ptr<QtWebView>& v = m_webViews[outlet];
    v.reset(new QtWebView(parent, QtWebView::Profile::Restricted));
    v->widget()->setObjectName(qtFormText(outlet));
    // Registered here directly and not through add(), so setHidden() and the like find the view
    // but no action is connected.
    m_outlets[outlet] = v->widget();
    return v.get();
}

QWidget* QtForm::widget(const std::string& outlet) const
{
    // Null means either an unknown name or a control that has since been deleted.
    auto it = m_outlets.find(outlet);
    return it == m_outlets.end() ? nullptr : it->second.data();
}

void QtForm::center()
{
    if (!m_root)
        return;
    QScreen* screen = m_root->screen() ? m_root->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    // The frame includes the title bar, and move() places the frame too. On a free area of 1920 by
    // 1040 at the origin, a frame of 540 by 500 goes to (690, 270).
    QRect g = m_root->frameGeometry();
    g.moveCenter(screen->availableGeometry().center());
    m_root->move(g.topLeft());
}

void QtForm::showKey()
{
    if (!m_root)
        return;
    m_root->show();
    m_root->raise();
    m_root->activateWindow();
}

void QtForm::setWhiteRounded()
{
    if (!m_root)
        return;
    // White, with the content inside rounded corners. The window itself
    // stays opaque: without a compositing desktop a see-through window
    // shows black where its corners are cut.
    QPalette pal = m_root->palette();
    pal.setColor(QPalette::Window, Qt::white);
    m_root->setPalette(pal);
    m_root->setAutoFillBackground(true);
}

void QtForm::beginSheet()
{
    if (!m_root)
        return;
    // Modality takes effect when a window is shown, so it is set before showKey(). The call
    // returns at once and does not wait for an answer.
    m_root->setWindowModality(Qt::ApplicationModal);
    showKey();
}

// The code is not used. Hiding sends no close event, so the close handler does not run from here.
void QtForm::endSheet(int)
{
    if (m_root)
        m_root->hide();
}

// Picks the signal that counts as the control's action: a click, a change of text, or a double
// click on a table cell. textChanged also fires when setText() really alters a line edit, so a
// handler can run without the user typing. Other kinds, such as combo boxes, get no action.
void QtForm::connectAction(const std::string& outlet, QWidget* widget)
{
    if (auto* b = qobject_cast<QAbstractButton*>(widget))
        connect(b, &QAbstractButton::clicked, this, [this, outlet] { runAction(outlet); });
    else if (auto* e = qobject_cast<QLineEdit*>(widget))
        connect(e, &QLineEdit::textChanged, this, [this, outlet] { runAction(outlet); });
    else if (auto* t = qobject_cast<QTableWidget*>(widget))
        connect(t, &QTableWidget::cellDoubleClicked, this, [this, outlet] { runAction(outlet); });
}

void QtForm::runAction(const std::string& outlet)
{
    // Looked up when the signal fires, so onAction() may be called before or after the control is
    // added.
    auto it = m_actions.find(outlet);
    if (it == m_actions.end() || !it->second)
        return;
    // The copy stays valid if the handler destroys the form and its map of actions.
    std::function<void()> a = it->second;
    a();   // may close the window
}

void QtForm::onAction(const std::string& outlet, std::function<void()> handler) { m_actions[outlet] = std::move(handler); }

bool QtForm::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_root) {
        // m_closing stops a second close event, sent while the handler is running, from starting
        // the handler again.
        if (event->type() == QEvent::Close && !m_closing) {
            m_closing = true;
            if (m_closed) {
                std::function<void()> h = m_closed;
                h();
            }
            m_closing = false;
        } else if ((event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) && m_flags) {
            // The handler gets true when Shift goes down and false when it comes up. The event
            // still goes on to the widget.
            const auto* k = static_cast<QKeyEvent*>(event);
            if (k->key() == Qt::Key_Shift)
                m_flags(event->type() == QEvent::KeyPress);
        }
    }
    return QObject::eventFilter(watched, event);
}

void QtForm::setText(const std::string& outlet, const std::string& text)
{
    QWidget* w = widget(outlet);
    const QString t = qtFormText(text);
    if (auto* l = qobject_cast<QLabel*>(w)) {
        // Set before the text, so that tags in it are shown as characters.
        l->setTextFormat(Qt::PlainText);
        l->setText(t);
    } else if (auto* b = qobject_cast<QAbstractButton*>(w)) {
        QString escaped = t;
        // A single "&" would mark a shortcut letter and vanish from the title. "Save & Exit" is
        // stored as "Save && Exit", and text() turns it back.
        b->setText(escaped.replace('&', QStringLiteral("&&")));
    } else if (auto* e = qobject_cast<QLineEdit*>(w)) {
        e->setText(t);
    } else if (auto* p = qobject_cast<QPlainTextEdit*>(w)) {
        p->setPlainText(t);
    }
}

std::string QtForm::text(const std::string& outlet) const
{
    QWidget* w = widget(outlet);
    if (auto* l = qobject_cast<QLabel*>(w))
        return qtFormString(l->text());
    // Undoes the doubling from setText(), so callers read back the title they set.
    if (auto* b = qobject_cast<QAbstractButton*>(w))
        return qtFormString(b->text().replace(QStringLiteral("&&"), QStringLiteral("&")));
    if (auto* e = qobject_cast<QLineEdit*>(w))
        return qtFormString(e->text());
    if (auto* p = qobject_cast<QPlainTextEdit*>(w))
        return qtFormString(p->toPlainText());
    return std::string();
}

void QtForm::setToolTip(const std::string& outlet, const std::string& text)
{
    // Rich text makes Qt wrap a long tip, and escaping keeps the text itself from being read as
    // markup. Empty text gives an empty string, which removes the tip, not an empty paragraph.
    if (QWidget* w = widget(outlet))
        w->setToolTip(text.empty() ? QString() : QStringLiteral("<p>%1</p>").arg(qtFormText(text).toHtmlEscaped()));
}

void QtForm::setHidden(const std::string& outlet, bool hidden)
{
    if (QWidget* w = widget(outlet))
        w->setHidden(hidden);
}

bool QtForm::isHidden(const std::string& outlet) const
{
    QWidget* w = widget(outlet);
    // A missing control counts as hidden, in line with isEnabled() and isChecked(), which answer
    // false for it.
    return !w || w->isHidden();
}

void QtForm::setEnabled(const std::string& outlet, bool enabled)
{
    if (QWidget* w = widget(outlet))
        w->setEnabled(enabled);
}

bool QtForm::isEnabled(const std::string& outlet) const
{
    QWidget* w = widget(outlet);
    return w && w->isEnabled();
}

void QtForm::setChecked(const std::string& outlet, bool checked)
{
    // This does not emit clicked, so setting the state from code does not run the control's
    // action.
    if (auto* b = qobject_cast<QAbstractButton*>(widget(outlet)))
        b->setChecked(checked);
}

bool QtForm::isChecked(const std::string& outlet) const
{
    auto* b = qobject_cast<QAbstractButton*>(widget(outlet));
    return b && b->isChecked();
}

void QtForm::setNumber(const std::string& outlet, long long value)
{
    // The spin box holds the value to its own range: with 1 to 999, setting 5000 shows 999.
    if (auto* s = qobject_cast<QSpinBox*>(widget(outlet)))
        s->setValue(static_cast<int>(value));
}

long long QtForm::number(const std::string& outlet) const
{
    auto* s = qobject_cast<QSpinBox*>(widget(outlet));
    return s ? s->value() : 0;
}

void QtForm::setImage(const std::string& outlet, const std::string& name)
{
    auto* l = qobject_cast<QLabel*>(widget(outlet));
    if (!l)
        return;
    // Without a loader or a name there is no image, and the cast below then yields null.
    std::shared_ptr<Image> img = m_images && !name.empty() ? m_images->load(name, false) : nullptr;
    // The picture is fitted to the label's present size with its proportions kept: 144 by 72 in a
    // 72 by 72 label becomes 72 by 36. A null image, or one that is not a QtImage, falls through
    // to the drawn parcel.
    if (auto* q = dynamic_cast<QtImage*>(img.get()))
        l->setPixmap(QPixmap::fromImage(q->image()).scaled(l->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
    else
        l->setPixmap(qtFormParcel(l->size(), name == "bt_logo.png"));
}

void QtForm::setHtml(const std::string& outlet, const std::string& html, const std::string& baseFolder)
{
    auto* b = qobject_cast<QTextBrowser*>(widget(outlet));
    if (!b)
        return;
    // Our own pages: their links open in the browser, never in the view.
    b->setOpenLinks(false);
    // The closing slash makes the last part count as a folder. With "/res/" a relative "logo.png"
    // resolves to "/res/logo.png", but with "/res" it would be "/logo.png".
    b->document()->setBaseUrl(baseFolder.empty() ? QUrl()
                                                 : QUrl::fromLocalFile(qtFormText(baseFolder) + QStringLiteral("/")));
    b->setHtml(qtFormText(html));
}

void QtForm::setRows(const std::string& outlet, const std::vector<std::vector<std::string> >& rows)
{
    auto* t = qobject_cast<QTableWidget*>(widget(outlet));
    if (!t)
        return;
    // Deletes the old items but keeps the column headers.
    t->clearContents();
    t->setRowCount(static_cast<int>(rows.size()));
    static QMimeDatabase mimes;
    for (size_t r = 0; r < rows.size(); ++r) {
        const std::vector<std::string>& cells = rows[r];
        // Cells beyond the table's columns are dropped, and a short row leaves its last columns
        // empty.
        for (size_t c = 0; c < cells.size() && static_cast<int>(c) < t->columnCount(); ++c) {
            auto* item = new QTableWidgetItem();
            item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
            if (c == 0) {
                // The first cell holds a file extension and is shown as an icon, not as text.
                // "pdf" becomes the made-up name "x.pdf", matched by extension alone, so no file
                // has to exist.
                const QMimeType type = mimes.mimeTypeForFile(QStringLiteral("x.") + qtFormText(cells[0]),
                                                             QMimeDatabase::MatchExtension);
                item->setIcon(QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName())));
            } else {
                item->setText(qtFormText(cells[c]));
                // The third column is right-aligned so that its values line up at the end.
                if (c == 2)
                    item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
            }
            t->setItem(static_cast<int>(r), static_cast<int>(c), item);
        }
    }
}

int QtForm::selectedRow(const std::string& outlet) const
{
    auto* t = qobject_cast<QTableWidget*>(widget(outlet));
    if (!t)
        return -1;
    const QList<QTableWidgetItem*> sel = t->selectedItems();
    // In a table that selects whole rows, the selected items share one row, so the first is
    // enough.
    return sel.isEmpty() ? -1 : sel.first()->row();
}

void QtForm::selectItem(const std::string& outlet, int index)
{
    QWidget* w = widget(outlet);
    if (auto* c = qobject_cast<QComboBox*>(w)) {
        // An index out of range is ignored. Passing -1 on would clear the combo box's selection.
        if (index >= 0 && index < c->count())
            c->setCurrentIndex(index);
    } else if (auto* t = qobject_cast<QTabWidget*>(w)) {
        if (index >= 0 && index < t->count())
            t->setCurrentIndex(index);
    }
}

int QtForm::selectedItem(const std::string& outlet) const
{
    QWidget* w = widget(outlet);
    if (auto* c = qobject_cast<QComboBox*>(w))
        return c->currentIndex();
    if (auto* t = qobject_cast<QTabWidget*>(w))
        return t->currentIndex();
    // Also what a combo box or tab widget itself gives when nothing is current.
    return -1;
}

int QtForm::selectedTag(const std::string& outlet) const
{
    auto* c = qobject_cast<QComboBox*>(widget(outlet));
    if (!c || c->currentIndex() < 0)
        return -1;
    const QVariant tag = c->currentData();
    // An item added without a tag answers with its position instead.
    return tag.isValid() ? tag.toInt() : c->currentIndex();
}

void QtForm::attachFolderChooser(const std::string& outlet, FolderChooserPopupButton& button)
{
    // The definition holds a place for the pop-up; the button is the controller's.
    QWidget* place = widget(outlet);
    // The place needs a layout already, since the pop-up is added to it; without one nothing is
    // attached.
    if (!place || !place->layout())
        return;
    auto* chooser = new QtFolderChooser(button, place);
    place->layout()->addWidget(chooser);
    chooser->refresh();
    // Remembered so that the destructor can take the folder dialog back from the button.
    m_chooser = &button;
    button.setFolderDialog(&m_folderDialog);
}

WebView* QtForm::webView(const std::string& outlet)
{
    // Looks in its own map because callers need the wrapper, while m_outlets knows just the widget
    // inside it.
    auto it = m_webViews.find(outlet);
    return it == m_webViews.end() ? nullptr : it->second.get();
}

void QtForm::scrollTo(const std::string& outlet, double y)
{
    // The fraction is cut off, and the scroll bar holds the value to its range, so a y past the
    // end stops at the end.
    if (auto* b = qobject_cast<QTextBrowser*>(widget(outlet)))
        b->verticalScrollBar()->setValue(static_cast<int>(y));
}

double QtForm::contentHeight(const std::string& outlet) const
{
    auto* b = qobject_cast<QTextBrowser*>(widget(outlet));
    // Together with visibleHeight() this gives the scroll range: 900 of content with 300 visible
    // leaves 600 to scroll.
    return b ? b->document()->size().height() : 0;
}

double QtForm::visibleHeight(const std::string& outlet) const
{
    auto* b = qobject_cast<QTextBrowser*>(widget(outlet));
    return b ? b->viewport()->height() : 0;
}

} // namespace ui
