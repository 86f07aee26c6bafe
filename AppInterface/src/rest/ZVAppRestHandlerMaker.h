#pragma once

#include <atomic>
#include <memory>

#include "ZVAppRestHandlerFactory.h"

class ZVAppRest;

// The REST area's handlers for the model: each over the one dispatcher and
// the host's liveness flag, which the handler and its messages check before
// they touch the dispatcher (ZVAppRestHandler). Lives on the main thread.
class ZVAppRestHandlerMaker : public ZVAppRestHandlerFactory {
public:
    ZVAppRestHandlerMaker(ZVAppRest& rest, const std::shared_ptr<std::atomic<bool> >& alive);

    boost::shared_ptr<ZVRestHandler> createRestHandler(const Poster& poster) override;

private:
    ZVAppRest& m_rest;
    std::shared_ptr<std::atomic<bool> > m_alive;
};
