#pragma once

#include <functional>

#include <boost/shared_ptr.hpp>

class ZVCoreMessage;
class ZVRestHandler;

// Makes the handler the engine's local server calls for REST requests. The
// model installs it through its facade (ZVApp::RegisterRestHandler) without
// knowing how requests are answered: the REST area, which sits above the
// model, implements this, and the shell hands it to the model.
class ZVAppRestHandlerFactory {
public:
    // Hands a message to the main thread's queue, which owns it then.
    typedef std::function<void(ZVCoreMessage*)> Poster;

    virtual ~ZVAppRestHandlerFactory() = default;
    // A new handler, owned by the engine from then on: its requests, and
    // what its dispatcher answers later, reach the main thread through poster.
    virtual boost::shared_ptr<ZVRestHandler> createRestHandler(const Poster& poster) = 0;
};
