/*
 * Routes icon names to one process-wide sink; installing a sink pushes the offline icon at once,
 * so report an online state afterwards.
 */
#include "DockController.h"

namespace {

DockController::IconSink g_dockSink;
std::string g_dockIcon;

} // namespace

void DockController::setIconSink(IconSink sink)
{
    g_dockSink = std::move(sink);
    if (g_dockSink)
        updateDockIconWithOfflineStatus(true);
}

void DockController::updateDockIconWithOfflineStatus(bool offline)
{
    g_dockIcon = offline ? "ZelvoOff" : "Zelvo";
    if (g_dockSink)
        g_dockSink(g_dockIcon);
}

