/*
 * Tracks whether the application is active and announces changes. The state is read once at
 * construction, then kept current by Qt's signal.
 */
#include "QtApplication.h"

#include <QGuiApplication>

#include "NotificationCenter.h"

namespace ui {

QtApplication::QtApplication(const std::string& imageFolder, QObject* parent)
    : QObject(parent), m_images(imageFolder),
      m_active(QGuiApplication::applicationState() == Qt::ApplicationActive)
{
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        const bool active = state == Qt::ApplicationActive;
        // Moves between two inactive states, such as hidden and suspended, post nothing.
        if (active == m_active)
            return;
        // Updated before posting, so observers calling isActive see the new state.
        m_active = active;
        plat::NotificationCenter::defaultCenter().post(active ? DidBecomeActive : DidResignActive);
    });
}

bool QtApplication::isActive() const
{
    return m_active;
}

} // namespace ui
