/*
 * Mirrors a LinkButton's cell on a Qt push button through refresh() and sends clicks back to it
 * through mouseUp().
 */
#include "QtLinkButton.h"

#include "QtControls.h"
#include "QtPainter.h"

namespace ui {

QtLinkButton::QtLinkButton(LinkButton& button, QWidget* parent) : QPushButton(parent), m_button(button)
{
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
    // The LinkButton is held by reference and must outlive this widget.
    connect(this, &QPushButton::clicked, this, [this]() { m_button.mouseUp(); });
    refresh();
}

void QtLinkButton::refresh()
{
    const LinkButtonCell& cell = m_button.cell();
    setText(plainTitle(cell.attributedTitle.text));
    QFont f = font();
    // A size of 9 gives 12 pixels, the same as 9 * 96 / 72; any fraction is cut off.
    f.setPixelSize(static_cast<int>(cell.attributedTitle.fontSize + 3));   // points at 96 dpi
    setFont(f);
    QPalette p = palette();
    p.setColor(QPalette::ButtonText, QtPainter::toQt(cell.attributedTitle.color));
    setPalette(p);
    setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; }"));
    m_button.setBounds(Rect(0, 0, width(), height()));
    m_button.resetCursorRects();
}

} // namespace ui
