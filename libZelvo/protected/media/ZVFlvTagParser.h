#pragma once

#include <boost/shared_ptr.hpp>

#include "ZVBuf.h"
#include "ZVBufChain.h"
#include "ZVFlv.h"

class ZVFlvTagParserListener {
public:
    virtual ~ZVFlvTagParserListener() {}
    // True asks for further tags; false stops the current push.
    virtual bool onTag(const boost::shared_ptr<ZVFlv::Tag>& tag) = 0;
};

// Collects FLV bytes as they arrive and hands every complete tag to its
// listener. The owner clears `chain` when it moves to another file position.
class ZVFlvTagParser {
public:
    explicit ZVFlvTagParser(boost::shared_ptr<ZVFlvTagParserListener>& listener);

    // True: no further complete tag, more bytes wanted. False: the listener
    // stopped; the bytes behind its tag stay for the next push. Passes on the
    // exceptions of ZVFlv::Tag::parse, leaving the failed tag in the chain.
    bool push(const boost::shared_ptr<ZVBuf>& buf);

    boost::shared_ptr<ZVFlvTagParserListener> listener;
    ZVBufChain chain;
};
