#pragma once

// The sender identity: the name and address that go with every package.
// Main thread only.

#include <string>

class EditEmailWndController {
public:
    // The OK button: stores both and tells the composer and the bridge
    // ("ZVEmailChange"); false, with an alert and nothing stored, when one
    // is longer than 64 characters (the window then stays open).
    static bool actionOK(const std::string& fullName, const std::string& email);
};
