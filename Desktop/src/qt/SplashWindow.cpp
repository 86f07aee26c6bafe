#include "SplashWindow.h"

namespace ui {

SplashWindow::SplashWindow(const QRect& contentRect, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
{
    // The compositor draws the shadow of a frameless window where it can.
    setAttribute(Qt::WA_TranslucentBackground);
    setGeometry(contentRect);
}

} // namespace ui
