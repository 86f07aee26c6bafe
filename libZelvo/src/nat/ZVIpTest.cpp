/*
 * Asks a web server which IPv4 address, and optionally which port, it sees for us. The answer is
 * gathered unconsumed, bounded by MAX_ANSWER, and parsed once at the close; the base class then
 * lets a single result through to tell.
 */
#include "ZVIpTest.h"

#include "ZVByteRange.h"
#include "ZVHttpHandler.h"
#include "ZVLog.h"
#include "ZVProfileTestUtil.h"
#include "ZVUtil.h"

ZVIpTest::ZVIpTest(ZVNetCore& core, const std::string& url, const ZVProxySettings* proxy,
                   const boost::shared_ptr<ZVIpTestListener>& listener)
    : ZVProfileProbe(core, proxy, new ZVIpHttpHandlerListener(*this)), m_url(url), m_listener(listener),
      m_tooLong(false), m_port(0)
{
}

ZVIpTest::~ZVIpTest() {}

void ZVIpTest::run()
{
    startGet(m_url + "?port=1");
}

ZVResult ZVIpTest::onContent(const ZVByteRange& data, uint32_t* consumed)
{
    m_local = m_handler->getMyAddr();
    // The body accumulates unconsumed until the close.
    *consumed = 0;
    if (data.length <= MAX_ANSWER)
        return ZV_OK;
    ZVLOG_OBJ_ERROR(this, "got bad response from IP Check server");
    // Makes onClose fail the test whatever text it is handed.
    m_tooLong = true;
    return ZV_FAILURE;
}

// Accepts an address alone or an address, a colon and a port. A port text of 8080 gives 8080,
// while 123456 is too long and 70000 does not fit 16 bits, so both give 0 with the address kept.
bool ZVIpTest::parseAnswer(const std::string& body, boost::asio::ip::address_v4* address, uint16_t* port)
{
    if (body.size() < MIN_ANSWER || body.size() > MAX_ANSWER)
        return false;
    std::string host = body;
    *port = 0;
    const size_t colon = body.find(':');
    if (colon != std::string::npos) {
        host = body.substr(0, colon);
        // A port that is no decimal u16 leaves the address usable.
        const std::string digits = body.substr(colon + 1);
        if (digits.size() > 5 || !ZVUtil_parsePort(digits, port))
            *port = 0;
    }
    boost::system::error_code ec;
    *address = boost::asio::ip::make_address_v4(host, ec);
    return !ec;
}

void ZVIpTest::onClose(const ZVByteRange& rest)
{
    ZVLOG_OBJ_DEBUG(this, "got onClose");
    const bool ok = !m_tooLong && parseAnswer(rest.toStr(), &m_address, &m_port);
    reportOnce(ok);
}

void ZVIpTest::tell(bool ok)
{
    boost::shared_ptr<ZVIpTestListener> l(m_listener);
    if (!l)
        return;
    // The address goes out with port 0; the port the server named travels separately, as 0 when
    // none was usable.
    if (ok)
        l->onSuccess(ZVNetAddr(boost::asio::ip::tcp::endpoint(m_address, 0)), m_port, m_local, proxyAgent());
    else
        l->onFailure();
}
