#pragma once

#include "Graphics.h"
#include "TextLayout.h"

// Turns the words of a text that look like addresses into links.
class MutableAttributedStringAdditions {
public:
    // webSite: the product web site, the target of the word "Zelvo".
    static void detectURLs(ui::LinkedText& text, const ui::Color& color, const std::string& webSite);
    // The link a word makes, or "" when it makes none.
    static std::string urlForWord(const std::string& word, const std::string& webSite);
};
