#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "SettingValue.h"

namespace plat {

// The in-process notification center: a name posted with an optional value
// reaches every observer of that name, in the order they registered.
class NotificationCenter {
public:
    typedef std::uint64_t Token;
    typedef std::function<void(const SettingValue& object)> Observer;

    static NotificationCenter& defaultCenter();
    Token addObserver(const std::string& name, Observer observer);
    void removeObserver(Token token);
    void post(const std::string& name, const SettingValue& object = SettingValue());

private:
    Token m_next = 1;
    std::map<Token, std::pair<std::string, Observer> > m_observers;
};

} // namespace plat
