#pragma once

#include <string>

// Indentation of the XML tag writer and of the hand-written XML writers:
// n blanks (at most 64) and "\n"; below 0 no indentation and no line breaks.
class ZVXmlFormatConsts {
public:
    static const int ZV_XML_MAX_INDENT = 64;

    explicit ZVXmlFormatConsts(int n);

    std::string indent;
    std::string newline;
};
