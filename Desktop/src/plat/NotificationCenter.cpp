#include "NotificationCenter.h"

#include <vector>

namespace plat {

NotificationCenter& NotificationCenter::defaultCenter()
{
    static NotificationCenter center;
    return center;
}

NotificationCenter::Token NotificationCenter::addObserver(const std::string& name, Observer observer)
{
    const Token t = m_next++;
    m_observers[t] = std::make_pair(name, std::move(observer));
    return t;
}

void NotificationCenter::removeObserver(Token token)
{
    m_observers.erase(token);
}

void NotificationCenter::post(const std::string& name, const SettingValue& object)
{
    // Observers may come and go while the notification is delivered; those
    // removed before their turn are not called.
    std::vector<Token> tokens;
    for (const auto& o : m_observers)
        if (o.second.first == name)
            tokens.push_back(o.first);
    for (Token t : tokens) {
        auto it = m_observers.find(t);
        if (it == m_observers.end())
            continue;
        Observer copy = it->second.second;
        copy(object);
    }
}

} // namespace plat
