/*
 * Adds a fixed number of untitled checkable actions to a given menu, then lets the caller fill and
 * select them by index. The actions belong to the menu, so they are held through QPointer and
 * tested before use. A click reaches the chosen handler through triggered; selectItem only moves
 * the check mark and does not call the handler.
 */
#include "QtMenuPopUp.h"

#include <QAction>
#include <QActionGroup>
#include <QMenu>

#include "QtControls.h"
#include "QtPainter.h"

namespace ui {

QtMenuPopUp::QtMenuPopUp(QMenu* menu, int count, ImageLoader* images) : m_images(images)
{
    m_group = new QActionGroup(menu);
    m_group->setExclusive(true);
    for (int i = 0; i < count; ++i) {
        QAction* a = menu->addAction(QString());
        a->setCheckable(true);
        m_group->addAction(a);
        // The handler is looked up at the time of the click, so onChoose may be called after
        // construction or again later.
        QObject::connect(a, &QAction::triggered, a, [this, i] {
            if (m_choose)
                m_choose(i);
        });
        m_actions.push_back(a);
    }
    menu->addSeparator();
}

QtMenuPopUp::~QtMenuPopUp()
{
    // The menu can outlive this object, and the connected lambdas hold this, so they must be cut
    // before it goes.
    for (QAction* a : m_actions)
        if (a)
            QObject::disconnect(a, &QAction::triggered, nullptr, nullptr);
}

QAction* QtMenuPopUp::action(int index) const
{
    return index >= 0 && index < count() ? m_actions[static_cast<std::size_t>(index)].data() : nullptr;
}

void QtMenuPopUp::setItemTitle(int index, const std::string& title)
{
    if (QAction* a = action(index))
        a->setText(plainTitle(title));
}

std::string QtMenuPopUp::itemTitle(int index) const
{
    QAction* a = action(index);
    if (!a)
        return std::string();
    QString t = a->text();
    // In an action's text a doubled ampersand stands for one visible ampersand, so A && B is given
    // back as A & B.
    t.replace(QStringLiteral("&&"), QStringLiteral("&"));
    return t.toStdString();
}

void QtMenuPopUp::setItemImage(int index, const std::string& image)
{
    QAction* a = action(index);
    auto img = m_images ? m_images->load(image, false) : nullptr;
    const QtImage* qi = dynamic_cast<const QtImage*>(img.get());
    if (a)
        a->setIcon(qi ? QIcon(QPixmap::fromImage(qi->image())) : QIcon());
}

void QtMenuPopUp::selectItem(int index)
{
    if (QAction* a = action(index))
        a->setChecked(true);
}

int QtMenuPopUp::selectedItem() const
{
    for (int i = 0; i < count(); ++i)
        if (m_actions[static_cast<std::size_t>(i)] && m_actions[static_cast<std::size_t>(i)]->isChecked())
            return i;
    return -1;
}

} // namespace ui
