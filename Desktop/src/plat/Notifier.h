#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace plat {

// Desktop notifications with a click context: a click on a notification
// reports the context it was posted with.
class Notifier {
public:
    typedef std::function<void(const std::string& context)> ClickHandler;

    virtual ~Notifier() {}
    // False when no notification service answered.
    virtual bool post(const std::string& title, const std::string& body, const std::string& context) = 0;
    virtual void onClick(ClickHandler handler) = 0;
};

} // namespace plat
