#include "ZVFlvTagParser.h"

ZVFlvTagParser::ZVFlvTagParser(boost::shared_ptr<ZVFlvTagParserListener>& l) : listener(l) {}

bool ZVFlvTagParser::push(const boost::shared_ptr<ZVBuf>& buf)
{
    chain.add(buf);
    for (;;) {
        boost::shared_ptr<ZVFlv::Tag> tag = ZVFlv::Tag::parse(chain);
        if (!tag)
            return true;
        if (!listener->onTag(tag))
            return false;
    }
}
