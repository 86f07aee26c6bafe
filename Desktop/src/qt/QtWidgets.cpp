/*
 * Adapts a Qt label and tab widget to the ImageView and TabView interfaces, doing nothing to a
 * widget that Qt has already deleted.
 */
#include "QtWidgets.h"

#include "QtPainter.h"

namespace ui {

void QtImageView::setImage(const std::string& name)
{
    m_name = name;
    if (!m_label)
        return;
    std::shared_ptr<Image> img = m_images ? m_images->load(name, false) : nullptr;
    // A null or non-Qt image clears the label, though image() still answers the new name.
    QtImage* q = dynamic_cast<QtImage*>(img.get());
    if (q)
        m_label->setPixmap(QPixmap::fromImage(q->image()));
    else
        m_label->clear();
}

QtTabView::QtTabView(QTabWidget* tabs) : m_tabs(tabs)
{
    QObject::connect(tabs, &QTabWidget::currentChanged, tabs, [this](int index) {
        // Qt reports index -1 when the last tab goes; that is no selection.
        if (m_handler && index >= 0)
            m_handler(index);
    });
}

void QtTabView::selectTab(int index)
{
    if (!m_tabs || index < 0 || index >= m_tabs->count())
        return;
    if (m_tabs->currentIndex() == index) {
        // Qt reports only changes; a selection of the tab in front is one too.
        if (m_handler)
            m_handler(index);
        return;
    }
    m_tabs->setCurrentIndex(index);
}

} // namespace ui
