#pragma once

#include <memory>
#include <string>
#include <vector>

#include "SingleInstance.h"

namespace plat {

// Copies of the application as objects of one test: those made with the
// same registry share the lock, and forwarding reaches the holder at once.
class FakeSingleInstance : public SingleInstance {
public:
    struct Registry {
        FakeSingleInstance* holder = nullptr;
    };

    explicit FakeSingleInstance(std::shared_ptr<Registry> registry) : m_registry(registry) {}
    ~FakeSingleInstance() override
    {
        if (m_registry->holder == this)
            m_registry->holder = nullptr;
    }
    bool acquire() override
    {
        if (m_registry->holder && m_registry->holder != this)
            return false;
        m_registry->holder = this;
        return true;
    }
    bool anotherIsRunning() const override { return m_registry->holder && m_registry->holder != this; }
    bool forward(const std::vector<std::string>& arguments) override
    {
        FakeSingleInstance* h = m_registry->holder;
        if (!h || h == this || !h->m_handler)
            return false;
        h->m_handler(arguments);
        return true;
    }
    void onArguments(ArgumentsHandler handler) override { m_handler = handler; }

private:
    std::shared_ptr<Registry> m_registry;
    ArgumentsHandler m_handler;
};

} // namespace plat
