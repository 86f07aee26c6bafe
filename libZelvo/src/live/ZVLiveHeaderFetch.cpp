#include "ZVLiveHeaderFetch.h"

#include "ZVByteRange.h"
#include "ZVHttpHandler.h"
#include "ZVHttpHandlerListener.h"
#include "ZVLog.h"
#include "ZVNetCore.h"

namespace {

// A header piece is small; a body past this is not one.
const uint32_t ZVLiveHeaderFetch_MAX_BODY = 1024 * 1024;

}  // namespace

// One header fetch: gathers the body, then hands it to the callback.
class ZVLiveHeaderFetchListener : public ZVHttpHandlerListener {
public:
    ZVLiveHeaderFetchListener(ZVLiveHeaderFetch& owner, const ZVLiveHeaderFetch::Callback& callback)
        : m_invalidRequest(false), m_tooLong(false), m_owner(owner), m_handler(nullptr), m_callback(callback)
    {
    }
    void setHandler(ZVHttpHandler* handler) { m_handler = handler; }

    // An answer that is not HTTP is no header piece.
    void onInvalidResponse() override { m_invalidRequest = true; }
    ZVResult onContent(const ZVByteRange& data, uint32_t* consumed) override
    {
        *consumed = 0;
        if (data.length > ZVLiveHeaderFetch_MAX_BODY) {
            m_tooLong = true;
            return ZV_FAILURE;
        }
        return ZV_OK;
    }
    void onClose(const ZVByteRange& rest, ZVResult result, const std::string&) override
    {
        const bool ok =
            !m_invalidRequest && !m_tooLong && result == ZV_OK && rest.length <= ZVLiveHeaderFetch_MAX_BODY;
        // The callback may drop the owner's last interest; keep what the
        // rest of this call needs on the stack.
        const ZVLiveHeaderFetch::Callback callback = m_callback;
        ZVLiveHeaderFetch& owner = m_owner;
        ZVHttpHandler* handler = m_handler;
        if (ok)
            callback(ZV_OK, rest);
        else
            callback(ZV_FAILURE, ZVByteRange());
        owner.done(handler);
    }
    void onInvalidRequest(uint32_t) override { m_invalidRequest = true; }
    void onRedirectError() override { m_invalidRequest = true; }
    void onProxyHttpError(uint32_t, ZVResult) override { m_invalidRequest = true; }
    void onHeader(const std::string&, const std::string&) override {}

private:
    bool m_invalidRequest;
    bool m_tooLong;
    ZVLiveHeaderFetch& m_owner;
    ZVHttpHandler* m_handler;
    ZVLiveHeaderFetch::Callback m_callback;
};

ZVLiveHeaderFetch::ZVLiveHeaderFetch(ZVNetCore& core) : m_core(core) {}

ZVLiveHeaderFetch::~ZVLiveHeaderFetch()
{
    m_core.unschedule(this, false);
    m_fetches.clear();
}

void ZVLiveHeaderFetch::fetch(const std::string& url, const ZVProxySettings* proxy, const Callback& callback)
{
    boost::shared_ptr<ZVLiveHeaderFetchListener> listener(new ZVLiveHeaderFetchListener(*this, callback));
    boost::shared_ptr<ZVHttpHandler> handler(new ZVHttpHandler(m_core, listener, 0));
    listener->setHandler(handler.get());
    handler->setProxySettings(proxy);
    const ZVResult r = handler->doGet(url);
    if (r == ZV_OK) {
        m_fetches.insert(handler);
        return;
    }
    ZVLOG_OBJ_ERROR(this, "failed to get header piece, rv %d", static_cast<int>(r));
    // The caller hears of the failure too, after this call has returned.
    Callback cb = callback;
    m_core.sched([cb] { cb(ZV_FAILURE, ZVByteRange()); }, 0u, this);
}

void ZVLiveHeaderFetch::done(ZVHttpHandler* handler)
{
    for (auto it = m_fetches.begin(); it != m_fetches.end(); ++it) {
        if (it->get() == handler) {
            boost::shared_ptr<ZVHttpHandler> keep = *it;
            m_fetches.erase(it);
            m_core.deleteLater(keep, this);
            return;
        }
    }
}
