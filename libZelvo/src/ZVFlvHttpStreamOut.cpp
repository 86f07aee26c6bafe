/*
 * Streams an FLV file over HTTP, from the beginning or from a byte offset the player asks for.
 * create() parses the request and starts the stream; the overrides then refuse an offset past the
 * end, supply the bytes sent ahead of the file data and set the headers. The offset in m_flvStart
 * ties them together, so body start and Content-Length must treat it alike.
 */
#include "ZVFlvHttpStreamOut.h"

#include "ZVByteRange.h"
#include "ZVLog.h"
#include "ZVResultException.h"
#include "ZVUrlParser.h"
#include "ZVUtil.h"

namespace {

// "FLV", version 1, video only, header length 9, PreviousTagSize0 0.
const char ZV_FLV_HEADER[ZVFlvHttpStreamOut::HEADER_SIZE] = {'F', 'L', 'V', 1, 1, 0, 0, 0, 9, 0, 0, 0, 0};

}  // namespace

boost::shared_ptr<ZVHttpTransferStream> ZVFlvHttpStreamOut::create(
    const std::map<std::string, std::string>& params, const std::map<std::string, std::string>& headers,
    ZVNetCore& core, const boost::shared_ptr<ZVHttpStreamOutListener>& listener,
    const ZVHttpStreamOutContext& context)
{
    // A ZVException from parsing, construction or start() is logged and becomes an empty pointer.
    try {
        const std::string file = ZVUtil_sdLookup(params, "file");
        const ZVUrlParser url(ZVByteRange(file), nullptr);
        boost::shared_ptr<ZVFlvHttpStreamOut> s(new ZVFlvHttpStreamOut(url.path, params, headers, core, listener, context));
        s->start();
        return s;
    } catch (const ZVException& e) {
        ZVLOG_ERROR("%s", e.toStr().c_str());
    }
    return boost::shared_ptr<ZVHttpTransferStream>();
}

ZVFlvHttpStreamOut::ZVFlvHttpStreamOut(const std::string& path, const std::map<std::string, std::string>& params,
                                       const std::map<std::string, std::string>& headers, ZVNetCore& core,
                                       const boost::shared_ptr<ZVHttpStreamOutListener>& listener,
                                       const ZVHttpStreamOutContext& context)
    : ZVHttpStreamOut(path, params, headers, core, listener, "", "", context, false), m_flvStart(0)
{
    // "pos" wins over "start"; with neither the offset stays 0, and text that is no decimal number
    // makes the constructor throw.
    std::string position = ZVUtil_sdLookup(params, "pos");
    if (position.empty())
        position = ZVUtil_sdLookup(params, "start");
    if (!position.empty() && !ZVUtil_parseDecimal(position, &m_flvStart))
        ZV_THROW("failed lexical_cast", ZV_FAILURE);
    m_nextByte = m_flvStart;
}

bool ZVFlvHttpStreamOut::refuseStart(uint64_t length)
{
    // At the very end the player gets the header and no tag, which is an
    // empty but valid stream; past it there is nothing to start from.
    if (m_flvStart > length) {
        respondUnsatisfiable(length);
        return true;
    }
    return false;
}

std::vector<char> ZVFlvHttpStreamOut::makeBodyStart()
{
    // From 0 the file brings its own header; from a later offset the 13 bytes of ZV_FLV_HEADER
    // stand in for it.
    if (m_flvStart == 0)
        return std::vector<char>();
    return std::vector<char>(ZV_FLV_HEADER, ZV_FLV_HEADER + HEADER_SIZE);
}

void ZVFlvHttpStreamOut::makeHeaders(std::map<std::string, std::string>& headers)
{
    headers["Content-Type"] = "video/x-flv";
    headers["X-Content-Type-Options"] = "nosniff";
    // With m_lastByte 1000 and offset 400 this is 600 + 13 = 613; from offset 0 it is 1000.
    const uint64_t length = m_flvStart > 0 ? m_lastByte - m_flvStart + HEADER_SIZE : m_lastByte;
    headers["Content-Length"] = std::to_string(length);
}
