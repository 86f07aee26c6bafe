/*
 * Lets callers read and set clipboard text through one interface, with an in-memory version that
 * returns the text last set.
 */
#pragma once

#include <string>

namespace plat {

// The system clipboard's text.
class Clipboard {
public:
    virtual ~Clipboard() {}
    virtual void setText(const std::string& text) = 0;
    virtual std::string text() = 0;
};

class FakeClipboard : public Clipboard {
public:
    void setText(const std::string& text) override { m_text = text; }
    std::string text() override { return m_text; }

private:
    std::string m_text;
};

} // namespace plat
