#pragma once

#include <boost/shared_ptr.hpp>

#include "ZVBuf.h"
#include "ZVBufChain.h"
#include "ZVFlv.h"
#include "ZVParseResult.h"

class ZVFlvTagParserListener {
public:
    virtual ~ZVFlvTagParserListener() {}
    // True asks for further tags; false stops the current push.
    virtual bool onTag(const boost::shared_ptr<ZVFlv::Tag>& tag) = 0;
};

// Collects FLV bytes as they arrive and hands every complete tag to its
// listener. The owner clears `chain` when it moves to another file position;
// a parser that said BAD stays bad.
class ZVFlvTagParser {
public:
    explicit ZVFlvTagParser(boost::shared_ptr<ZVFlvTagParserListener>& listener);

    // ZV_PARSE_MORE: no further complete tag, more bytes wanted.
    // ZV_PARSE_DONE: the listener stopped; the bytes behind its tag stay for
    // the next push. ZV_PARSE_BAD: a tag that ZVFlv::Tag::parse refuses
    // (badReason says why), left in the chain. Throws nothing itself; a
    // listener's exception passes.
    ZVParseResult push(const boost::shared_ptr<ZVBuf>& buf);
    // ZV_PARSE_REASON_NONE until push said BAD.
    ZVParseReason badReason() const { return m_reason; }

    boost::shared_ptr<ZVFlvTagParserListener> listener;
    ZVBufChain chain;

private:
    ZVParseReason m_reason;
};
