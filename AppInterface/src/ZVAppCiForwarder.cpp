#include "ZVAppCiForwarder.h"

#include "ZVBuf.h"
#include "ZVCi.h"
#include "ZVCoreMsg.h"
#include "ZVLog.h"

ZVResult ZVAppCiForwarder::peekCoreMessage(ZVCoreMsg** out) { return m_ci->peekCoreMessage(out); }

ZVResult ZVAppCiForwarder::getCoreMessage(ZVCoreMsg** out) { return m_ci->getCoreMessage(out); }

ZVResult ZVAppCiForwarder::getCoreMessageTimeout(ZVCoreMsg** out, uint32_t milliseconds)
{
    return m_ci->getCoreMessageTimeout(out, milliseconds);
}

void ZVAppCiForwarder::destroyCoreMessage(ZVCoreMsg* msg) { ZVCoreMsg_destroy(msg); }

// The session runs in the facade: the login's answer comes back as an event.
ZVResult ZVAppCiForwarder::login(const std::string& user, const std::string& password, void* cookie)
{
    if (!m_ci->isRunning())
        return ZV_ERR_ZVCI_STOPPED;
    m_ci->login(user, password, cookie);
    return ZV_OK;
}

void ZVAppCiForwarder::logout(int reason, void* cookie)
{
    if (m_ci->isRunning())
        m_ci->logout(reason, cookie);
}

// The facade has no global hold or suspension of one transfer yet: until
// it has, they answer as a facade that cannot do them.
void ZVAppCiForwarder::pauseAllTorrents(bool) { ZVLOG_ERROR("App: the facade has no global pause\n"); }

bool ZVAppCiForwarder::allTorrentsPaused() { return ZVCi_allTorrentsPaused(m_ci); }

ZVResult ZVAppCiForwarder::suspendTransfer(uint32_t, bool)
{
    ZVLOG_ERROR("App: the facade has no transfer suspension\n");
    return ZV_ERR_ZVCI_STOPPED;
}

ZVResult ZVAppCiForwarder::requestSeeds(uint32_t torrent) { return m_ci->requestSeeds(torrent); }

bool ZVAppCiForwarder::getTorrentHash(uint32_t torrent, ZVTorrentHash* hash)
{
    const ZVTorrentHash* h = m_ci->getTorrentHash(torrent);
    if (h == nullptr)
        return false;
    *hash = *h;
    return true;
}

namespace {
bool copyOut(const ZVBuf* buf, std::string* out)
{
    if (buf == nullptr)
        return false;
    out->assign(buf->data, buf->length);
    return true;
}
} // namespace

bool ZVAppCiForwarder::getTorrentAttribute(uint32_t torrent, const std::string& name, std::string* out)
{
    return copyOut(m_ci->getTorrentAttribute(torrent, name), out);
}

ZVResult ZVAppCiForwarder::setLocalTorrentAttribute(uint32_t torrent, const std::string& name, const char* data,
                                                    int length)
{
    return m_ci->setLocalTorrentAttribute(torrent, name, data, length);
}

bool ZVAppCiForwarder::getLocalTorrentAttribute(uint32_t torrent, const std::string& name, std::string* out)
{
    return copyOut(m_ci->getLocalTorrentAttribute(torrent, name), out);
}

ZVResult ZVAppCiForwarder::setLocalAttribute(const std::string& name, const char* data, int length)
{
    return m_ci->setLocalAttribute(name, data, length);
}

// The facade writes its state file at shutdown and on its own schedule; it
// offers no public "save now".
void ZVAppCiForwarder::saveState() {}
