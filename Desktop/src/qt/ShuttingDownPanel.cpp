/*
 * Makes a stay-on-top tool window; contentRect excludes the title bar Qt's platform adds.
 */
#include "ShuttingDownPanel.h"

namespace ui {

ShuttingDownPanel::ShuttingDownPanel(const QRect& contentRect, QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint)
{
    setGeometry(contentRect);
}

} // namespace ui
