/*
 * Holds the notification names and one global application pointer, which is null until set and is
 * not owned here.
 */
#include "Application.h"

#include "NotificationCenter.h"

namespace ui {

const char* const Application::DidBecomeActive = "ApplicationDidBecomeActive";
const char* const Application::DidResignActive = "ApplicationDidResignActive";
const char* const Application::WillTerminate = "ApplicationWillTerminate";

namespace {
Application* g_application = nullptr;
}

Application* application()
{
    return g_application;
}

void setApplication(Application* app)
{
    g_application = app;
}

void FakeApplication::setActive(bool active)
{
    if (active == m_active)
        return;
    // Changed before the post, so an observer that calls isActive() sees the new state.
    m_active = active;
    plat::NotificationCenter::defaultCenter().post(active ? DidBecomeActive : DidResignActive);
}

} // namespace ui
