/*
 * Assembles the main window: a toolbar, a logo, a tab with a row list for each of the three
 * sources, a segmented control for each source and a web banner at the bottom. The Qt widgets form
 * a tree under m_window, and the wrapper members refer into that tree. One index ties a source to
 * its tab, list, control and group. Key presses pass through KeyFilter to handleKey(), which asks
 * the handler in m_keys.
 */
#include "QtMainWindow.h"

#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QTabWidget>
#include <QToolBar>
#include <QVBoxLayout>

namespace ui {

namespace {

// Hands the window's keys with Control and Shift held to the window's handler.
class KeyFilter : public QObject {
public:
    // The filter is a child of the main window and is deleted with it, so the reference does not
    // outlive the QtMainWindow.
    KeyFilter(QtMainWindow& w, QObject* parent) : QObject(parent), m_w(w) {}

protected:
    // Returning true stops the key here, and false lets it go on to the widget. The handler's
    // answer therefore decides whether the list still sees it.
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() != QEvent::KeyPress)
            return false;
        QKeyEvent* k = static_cast<QKeyEvent*>(e);
        const bool control = k->modifiers() & Qt::ControlModifier;
        const bool shift = k->modifiers() & Qt::ShiftModifier;
        if (!control || !shift)
            return false;
        return m_w.handleKey(k->key(), control, shift, k->text().toStdString());
    }

private:
    QtMainWindow& m_w;
};

// Both tables are indexed like the sources array in the constructor, so the orders must change
// together.
const char* const kTabTitles[3] = {"Received", "Sent", "Channels"};
const char* const kHeaders[3] = {"Packages you received", "Packages you sent", "Items of your channels"};

} // namespace

QtMainWindow::QtMainWindow(RowSource& received, RowSource& sent, RowSource& channels, ImageLoader* images)
    : m_window(new QMainWindow)
{
    m_window->setWindowTitle("Zelvo");
    m_window->resize(760, 620);
    m_uiWindow.reset(new QtWindow(m_window));

    QToolBar* bar = new QToolBar(m_window);
    bar->setObjectName("MainWndToolbar");
    bar->setMovable(false);
    bar->setToolButtonStyle(Qt::ToolButtonTextOnly);
    m_window->addToolBar(bar);
    m_toolbar.reset(new QtToolbar(bar, images));

    QWidget* central = new QWidget(m_window);
    QVBoxLayout* column = new QVBoxLayout(central);
    column->setContentsMargins(8, 4, 8, 0);
    column->setSpacing(4);
    QLabel* logo = new QLabel(central);
    logo->setFixedHeight(28);
    column->addWidget(logo, 0, Qt::AlignRight);
    m_logo.reset(new QtImageView(logo, images));

    QTabWidget* tabs = new QTabWidget(central);
    RowSource* sources[3] = {&received, &sent, &channels};
    for (int i = 0; i < 3; ++i) {
        QWidget* page = new QWidget(tabs);
        QVBoxLayout* v = new QVBoxLayout(page);
        v->setContentsMargins(0, 0, 0, 0);
        v->setSpacing(0);
        QLabel* header = newPlainLabel(kHeaders[i], page);
        header->setContentsMargins(6, 3, 6, 3);
        v->addWidget(header);
        m_lists[i].reset(new QtRowList(*sources[i], page));
        v->addWidget(m_lists[i]->widget(), 1);
        tabs->addTab(page, kTabTitles[i]);
    }
    column->addWidget(tabs, 1);
    m_tabView.reset(new QtTabView(tabs));

    // m_controls[i] and m_groups[i] wrap the same widget, one for its segments and one for the
    // widget as a whole.
    for (int i = 0; i < 3; ++i) {
        m_controls[i].reset(new QtSegmentedControl(4, central));
        const char* labels[4] = {"Info", "Pause", "Clear", i == Channels ? "Keep" : "Forward"};
        for (int s = 0; s < 4; ++s)
            m_controls[i]->setLabel(s, labels[s]);
        column->addWidget(m_controls[i]->widget());
        m_groups[i].reset(new QtWidget(m_controls[i]->widget()));
    }

    m_banner.reset(new QtWebView(central, QtWebView::Profile::Restricted));
    m_banner->box()->setFixedHeight(90);
    column->addWidget(m_banner->box());
    m_window->setCentralWidget(central);

    KeyFilter* keys = new KeyFilter(*this, m_window);
    // Qt sends a key to the focused widget first, and a key that a list accepts does not travel up
    // to the window. The lists therefore need the filter as well.
    m_window->installEventFilter(keys);
    for (int i = 0; i < 3; ++i)
        m_lists[i]->widget()->installEventFilter(keys);
}

QtMainWindow::~QtMainWindow()
{
    // The window with its widgets first, while the wrappers that their
    // signals reach still exist; the wrappers then find their widgets gone.
    delete m_window;
}

// Without a handler the key counts as not handled and goes on its way.
bool QtMainWindow::handleKey(int qtKey, bool control, bool shift, const std::string& text)
{
    if (!m_keys)
        return false;
    // With Control held a letter stands for its control character (A is 1).
    std::string chars = text;
    // Letters are worked out from the key code, whatever text came with the event: C gives Key_C -
    // Key_A + 1, which is character 3. Other keys keep their text.
    if (qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z)
        chars = std::string(1, static_cast<char>(qtKey - Qt::Key_A + 1));
    return m_keys(control, shift, chars);
}

} // namespace ui
