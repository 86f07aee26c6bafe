#include "QtAppShortcuts.h"

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QWidget>

namespace ui {

QtAppShortcuts::QtAppShortcuts(const Actions& actions, QObject* parent) : QObject(parent), m_actions(actions)
{
    qApp->installEventFilter(this);
}

QtAppShortcuts::~QtAppShortcuts()
{
    if (qApp)
        qApp->removeEventFilter(this);
}

bool QtAppShortcuts::eventFilter(QObject* watched, QEvent* event)
{
    // Only the first delivery of a key, to the widget with the focus: the
    // same event travelling to the widget's parents is not acted on again.
    if (event->type() != QEvent::KeyPress || !watched->isWidgetType())
        return false;
    QWidget* widget = static_cast<QWidget*>(watched);
    if (widget != QApplication::focusWidget() && widget != widget->window())
        return false;
    QWidget* window = widget->window();
    QKeyEvent* key = static_cast<QKeyEvent*>(event);
    // Ctrl+, has no standard sequence of its own.
    const bool comma = key->key() == Qt::Key_Comma && (key->modifiers() & Qt::ControlModifier) &&
                       !(key->modifiers() & (Qt::AltModifier | Qt::MetaModifier));
    if (key->matches(QKeySequence::Quit)) {
        if (m_actions.quit)
            m_actions.quit();
        return true;
    }
    if (comma) {
        if (m_actions.preferences)
            m_actions.preferences();
        return true;
    }
    // A dialog (an alert, a file chooser) answers its own keys.
    if (qobject_cast<QDialog*>(window) != nullptr)
        return false;
    const bool isMain = m_actions.mainWindow && m_actions.mainWindow() == window;
    if (key->matches(QKeySequence::Close) || (key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier &&
                                              !isMain)) {
        window->close();
        return true;
    }
    return false;
}

} // namespace ui
