#pragma once

#include <cstddef>

// The countries of the General pane's pop-up, in their fixed order: the
// display name (UTF-8; every letter is one of ISO-8859-1) and the two-letter
// code stored as kCountry. "UK" stands for the United Kingdom.
class CountryTable {
public:
    struct Entry {
        const char* name;
        const char* code;
    };
    static std::size_t count();
    // Index 0 .. count() - 1.
    static const Entry& entry(std::size_t index);
    // The index of the entry whose code equals code exactly; -1 when none.
    static int indexOfCode(const char* code);
};
