/*
 * Bridges a View to Qt: the view's redraw requests become update(), and each paint event hands the
 * exposed rectangle back to drawRect().
 */
#include "QtViewHost.h"

#include <QPaintEvent>
#include <QPainter>

#include "QtPainter.h"

namespace ui {

QtViewHost::QtViewHost(View& view, QWidget* parent) : QWidget(parent), m_view(view)
{
    m_view.setRedrawHandler([this] { update(); });
    m_view.setBounds(Rect(0, 0, width(), height()));
}

QtViewHost::~QtViewHost()
{
    // The view may outlive this widget, and its handler captures this.
    m_view.setRedrawHandler(nullptr);
}

void QtViewHost::resizeEvent(QResizeEvent* e)
{
    m_view.setBounds(Rect(0, 0, width(), height()));
    QWidget::resizeEvent(e);
}

void QtViewHost::paintEvent(QPaintEvent* e)
{
    QPainter p(this);
    QtPainter painter(p);
    const QRect r = e->rect();
    m_view.drawRect(painter, Rect(r.x(), r.y(), r.width(), r.height()));
}

} // namespace ui
