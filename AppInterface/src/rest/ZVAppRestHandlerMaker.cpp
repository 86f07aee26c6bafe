#include "ZVAppRestHandlerMaker.h"

#include "ZVAppRest.h"
#include "ZVAppRestHandler.h"

ZVAppRestHandlerMaker::ZVAppRestHandlerMaker(ZVAppRest& rest, const std::shared_ptr<std::atomic<bool> >& alive)
    : m_rest(rest), m_alive(alive)
{
}

boost::shared_ptr<ZVRestHandler> ZVAppRestHandlerMaker::createRestHandler(const Poster& poster)
{
    // Requests come on the engine's thread and answers of package fetches
    // on the facade's: both only post to the queue the main thread drains.
    m_rest.SetMessagePoster(m_alive, poster);
    return boost::shared_ptr<ZVRestHandler>(new ZVAppRestHandler(&m_rest, m_alive, poster));
}
