/*
 * Implements the clipboard interface on Qt, with text as plain strings.
 */
#pragma once

#include "Clipboard.h"

namespace plat {

class QtClipboard : public Clipboard {
public:
    void setText(const std::string& text) override;
    std::string text() override;
};

} // namespace plat
