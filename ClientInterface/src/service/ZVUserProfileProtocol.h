#pragma once

#include <string>

class ZVStanza;

// The reader of the userProfile element of a SessionStart answer.
class ZVUserProfileProtocol {
public:
    // Each non-null output gets its text, empty when missing: the first
    // unqualified item of emails, fullName, userId, userName.
    static void parseStanzas(const ZVStanza* userProfile, std::string* email, std::string* fullName,
                             std::string* userId, std::string* userName);
};
