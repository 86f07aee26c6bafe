/*
 * Holds the single bridge pointer, null until one is installed.
 */
#include "WindowBridge.h"

namespace {
WindowBridge* g_bridge = nullptr;
}

WindowBridge* windowBridge()
{
    return g_bridge;
}

void setWindowBridge(WindowBridge* bridge)
{
    g_bridge = bridge;
}
