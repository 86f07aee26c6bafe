/*
 * Passes the Window calls on to a top-level widget, and answers hidden and an empty frame once
 * that widget is gone.
 */
#include "QtWindow.h"

namespace ui {

void QtWindow::setTitle(const std::string& title)
{
    if (m_widget)
        m_widget->setWindowTitle(QString::fromStdString(title));
}

void QtWindow::show()
{
    if (m_widget) {
        m_widget->show();
        m_widget->raise();
    }
}

void QtWindow::close()
{
    if (m_widget)
        m_widget->close();
}

bool QtWindow::isVisible() const
{
    return m_widget && m_widget->isVisible();
}

Rect QtWindow::frame() const
{
    if (!m_widget)
        return Rect();
    // geometry() leaves out the window manager's border, as setGeometry() does, so a frame read
    // here can be given back to setFrame().
    const QRect g = m_widget->geometry();
    return Rect(g.x(), g.y(), g.width(), g.height());
}

void QtWindow::setFrame(const Rect& f)
{
    if (m_widget && f.width > 0 && f.height > 0)
        m_widget->setGeometry(static_cast<int>(f.x), static_cast<int>(f.y), static_cast<int>(f.width),
                              static_cast<int>(f.height));
}

} // namespace ui
