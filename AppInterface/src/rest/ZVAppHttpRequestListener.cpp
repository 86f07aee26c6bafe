#include "ZVAppHttpRequestListener.h"

#include "ZVAppRest.h"
#include "ZVLog.h"

ZVAppHttpRequestListener::ZVAppHttpRequestListener(ZVAppRest* rest, const std::shared_ptr<std::atomic<bool> >& alive,
                                                   Poster poster, const ZVAppPackageFetch& fetch)
    : m_rest(rest), m_alive(alive), m_poster(std::move(poster)), m_fetch(fetch)
{
}

void ZVAppHttpRequestListener::onResult(const ZVByteRange& body, ZVResult result)
{
    if (!m_alive->load())
        return;
    std::vector<char> package;
    if (result == ZV_OK && body.length > MAX_PACKAGE_BYTES) {
        // The fetch has its own cap; a body past ours is refused all the same.
        ZVLOG_OBJ_WARN(this, "App: fetched package of %u bytes, more than %u", body.length, MAX_PACKAGE_BYTES);
        result = ZV_ERR_BAD_DATA;
    } else if (result == ZV_OK && body.length > 0) {
        package.assign(body.data, body.data + body.length);
    }
    m_poster(new ZVAppHttpRequestMsg(m_rest, m_alive, m_fetch, std::move(package), result));
}

void ZVAppHttpRequestMsg::operator()()
{
    if (!m_alive->load())
        return;  // shutdown began: the model may be gone
    m_rest->FinishPackageFetch(m_fetch, m_package, m_result);
}
