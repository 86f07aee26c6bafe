/*
 * Shows the sign-in window and reports to its user through two handlers, one for actions and one
 * for closing. Clicks and the Return key go through trigger(), an accepted close event through
 * closed(). Whether the entries are hidden, the bar runs or Sign In is enabled is decided by the
 * caller. The window can be destroyed before this object, so the methods that act on the window
 * itself test the QPointer first; those for the fields use child pointers and need the window to
 * exist.
 */
#include "QtLoginWindow.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "QtAlertPresenter.h"
#include "QtControls.h"

namespace ui {

// The top-level widget: tells its window when the user closes it.
class QtLoginWindowWidget : public QWidget {
public:
    explicit QtLoginWindowWidget(QtLoginWindow& owner) : m_owner(owner) {}

protected:
    // The base class goes first because it settles whether the event is accepted. QWidget::close()
    // sends this event too, so closing from code also reaches the close handler.
    void closeEvent(QCloseEvent* e) override
    {
        QWidget::closeEvent(e);
        if (e->isAccepted())
            m_owner.closed();
    }

private:
    QtLoginWindow& m_owner;
};

QtLoginWindow::QtLoginWindow()
{
    m_widget = new QtLoginWindowWidget(*this);
    m_widget->setWindowTitle(QStringLiteral("Sign In"));
    m_widget->setFixedSize(420, 230);
    QVBoxLayout* outer = new QVBoxLayout(m_widget);
    QLabel* heading = newPlainLabel("Sign in to Zelvo", m_widget);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    outer->addWidget(heading);

    // The fields and buttons share one container so that setLoginViewHidden() hides them together,
    // while the status line and the bar, which sit outside it, can stay in view.
    m_loginView = new QWidget(m_widget);
    QVBoxLayout* entry = new QVBoxLayout(m_loginView);
    entry->setContentsMargins(0, 0, 0, 0);
    entry->addWidget(newPlainLabel("Email address:", m_loginView));
    m_name = new QLineEdit(m_loginView);
    entry->addWidget(m_name);
    entry->addWidget(newPlainLabel("Password:", m_loginView));
    m_password = new QLineEdit(m_loginView);
    m_password->setEchoMode(QLineEdit::Password);
    entry->addWidget(m_password);
    QHBoxLayout* buttons = new QHBoxLayout();
    QPushButton* forgot = new QPushButton(QStringLiteral("Forgot Password?"), m_loginView);
    forgot->setFlat(true);
    QPushButton* upgrade = new QPushButton(QStringLiteral("Upgrade"), m_loginView);
    upgrade->setFlat(true);
    QPushButton* cancel = new QPushButton(QStringLiteral("Cancel"), m_loginView);
    m_signIn = new QPushButton(QStringLiteral("Sign In"), m_loginView);
    m_signIn->setDefault(true);
    // Stays disabled until setButton2Enabled(true) is called.
    m_signIn->setEnabled(false);
    buttons->addWidget(forgot);
    buttons->addWidget(upgrade);
    buttons->addStretch();
    buttons->addWidget(cancel);
    buttons->addWidget(m_signIn);
    entry->addLayout(buttons);
    outer->addWidget(m_loginView);

    m_status = newPlainLabel("", m_widget);
    outer->addWidget(m_status);
    m_progress = new QProgressBar(m_widget);
    // An equal minimum and maximum of 0 makes Qt show a moving busy bar instead of a percentage.
    m_progress->setRange(0, 0);
    m_progress->setTextVisible(false);
    m_progress->hide();
    outer->addWidget(m_progress);
    outer->addStretch();

    QObject::connect(m_signIn, &QPushButton::clicked, m_widget, [this] { trigger(Login); });
    QObject::connect(m_password, &QLineEdit::returnPressed, m_widget, [this] { trigger(Login); });
    QObject::connect(cancel, &QPushButton::clicked, m_widget, [this] { trigger(Cancel); });
    QObject::connect(forgot, &QPushButton::clicked, m_widget, [this] { trigger(ForgotPassword); });
    QObject::connect(upgrade, &QPushButton::clicked, m_widget, [this] { trigger(Upgrade); });
}

QtLoginWindow::~QtLoginWindow()
{
    // Dropped first so that nothing during the deletion can report a close. The QPointer is null
    // if the widget has already gone, and deleting null does nothing.
    m_close = nullptr;
    delete m_widget.data();
}

void QtLoginWindow::trigger(Action action)
{
    // Calls a copy, since the handler may set another handler or destroy this window while it
    // runs; the copy lives until the call returns.
    ActionHandler h = m_action;
    if (h)
        h(action);
}

void QtLoginWindow::closed()
{
    // Copied for the same reason as in trigger().
    CloseHandler h = m_close;
    if (h)
        h();
}

QWidget* QtLoginWindow::widget() const { return m_widget.data(); }

void QtLoginWindow::setTitle(const std::string& title)
{
    if (m_widget)
        m_widget->setWindowTitle(QString::fromStdString(title));
}

void QtLoginWindow::show()
{
    if (!m_widget)
        return;
    m_widget->show();
    m_widget->raise();
    m_widget->activateWindow();
}

void QtLoginWindow::close()
{
    // A window that is already hidden is left alone, so a repeated call does not run the close
    // handler again.
    if (!m_widget || !m_widget->isVisible())
        return;
    // A "Sign In Failed!" sheet left open blocks the window, which would
    // then stay open after a later sign-in succeeded.
    QtAlertPresenter::endSheets(m_widget.data());
    m_widget->close();
}

bool QtLoginWindow::isVisible() const { return m_widget && m_widget->isVisible(); }

Rect QtLoginWindow::frame() const
{
    if (!m_widget)
        return Rect();
    // geometry() leaves out the title bar and borders, and setGeometry() in setFrame() counts the
    // same way.
    const QRect g = m_widget->geometry();
    return Rect(g.x(), g.y(), g.width(), g.height());
}

// Ignores a frame without a positive width and height. Qt also holds the size to the fixed 420 by
// 230, so in effect this moves the window.
void QtLoginWindow::setFrame(const Rect& f)
{
    if (m_widget && f.width > 0 && f.height > 0)
        m_widget->setGeometry(int(f.x), int(f.y), int(f.width), int(f.height));
}

std::string QtLoginWindow::userName() const { return m_name->text().toStdString(); }

void QtLoginWindow::setUserName(const std::string& text) { m_name->setText(QString::fromStdString(text)); }

std::string QtLoginWindow::password() const { return m_password->text().toStdString(); }

void QtLoginWindow::setPassword(const std::string& text) { m_password->setText(QString::fromStdString(text)); }

std::string QtLoginWindow::status() const { return m_status->text().toStdString(); }

void QtLoginWindow::setStatus(const std::string& text) { setPlainText(m_status, text); }

void QtLoginWindow::setLoginViewHidden(bool hidden) { m_loginView->setVisible(!hidden); }

bool QtLoginWindow::loginViewHidden() const { return m_loginView->isHidden(); }

void QtLoginWindow::setProgressRunning(bool running) { m_progress->setVisible(running); }

// isHidden() tells whether the bar itself was hidden. isVisible() would also be false whenever the
// window is not on screen.
bool QtLoginWindow::progressRunning() const { return !m_progress->isHidden(); }

void QtLoginWindow::setButton2Enabled(bool enabled) { m_signIn->setEnabled(enabled); }

bool QtLoginWindow::button2Enabled() const { return m_signIn->isEnabled(); }

void QtLoginWindow::center()
{
    if (!m_widget)
        return;
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr)
        return;
    const QRect area = screen->availableGeometry();
    // In an area of 1920 by 1040 at the origin the centre is (959, 519), so a window of 420 by 230
    // goes to (749, 404).
    m_widget->move(area.center() - QPoint(m_widget->width() / 2, m_widget->height() / 2));
}

} // namespace ui
