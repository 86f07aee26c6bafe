/*
 * Collects incoming buffers in a chain and passes each complete FLV tag to the listener, until
 * more bytes are needed, a tag is bad or the listener returns false.
 */
#include "ZVFlvTagParser.h"

ZVFlvTagParser::ZVFlvTagParser(boost::shared_ptr<ZVFlvTagParserListener>& l)
    : listener(l), m_reason(ZV_PARSE_REASON_NONE)
{
}

ZVParseResult ZVFlvTagParser::push(const boost::shared_ptr<ZVBuf>& buf)
{
    // A bad tag is final: later buffers are refused unstored.
    if (m_reason != ZV_PARSE_REASON_NONE)
        return ZV_PARSE_BAD;
    chain.add(buf);
    for (;;) {
        boost::shared_ptr<ZVFlv::Tag> tag;
        ZVParseReason why = ZV_PARSE_REASON_NONE;
        const ZVParseResult r = ZVFlv::Tag::parse(chain, &tag, &why);
        if (r == ZV_PARSE_MORE)
            return ZV_PARSE_MORE;
        if (r == ZV_PARSE_BAD) {
            m_reason = why;
            return ZV_PARSE_BAD;
        }
        // Tags still in the chain wait for the next push().
        if (!listener->onTag(tag))
            return ZV_PARSE_DONE;
    }
}
