/*
 * Passes a proxy's HTTP error on when a listener is set.
 */
#include "ZVTorrentProxyListener.h"

void ZVTorrentProxyListener::onHttpError(uint32_t status, ZVResult code)
{
    if (m_listener)
        m_listener->onProxyHttpError(status, code);
}
