#pragma once

#include <set>
#include <string>

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVResult.h"

class ZVByteRange;
class ZVHttpHandler;
class ZVNetCore;
class ZVProxySettings;

// A live stream's header piece fetches from its HTTP source: each GET
// gathers a body of at most a megabyte and answers its callback once, with
// the body or with ZV_FAILURE (also when the GET cannot start; that answer
// is posted, after fetch has returned). Owned by the live part of its
// transfer; core thread. Going away drops the open fetches unanswered.
class ZVLiveHeaderFetch : private boost::noncopyable {
public:
    typedef boost::function<void(ZVResult, const ZVByteRange&)> Callback;

    explicit ZVLiveHeaderFetch(ZVNetCore& core);
    ~ZVLiveHeaderFetch();

    void fetch(const std::string& url, const ZVProxySettings* proxy, const Callback& callback);

    // A fetch's handler has answered: freed once its callback has returned.
    void done(ZVHttpHandler* handler);

private:
    ZVNetCore& m_core;
    std::set<boost::shared_ptr<ZVHttpHandler> > m_fetches;
};
