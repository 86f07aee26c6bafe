/*
 * Copies up to four texts out of a userProfile element, one for each output the caller did not
 * pass as null. The mail address lies deeper, in an item inside emails, so it takes two lookups.
 */
#include "ZVUserProfileProtocol.h"

#include "ZVServiceAnswer.h"
#include "ZVStanza.h"

void ZVUserProfileProtocol::parseStanzas(const ZVStanza* userProfile, std::string* email, std::string* fullName,
                                         std::string* userId, std::string* userName)
{
    using namespace ZVServiceAnswer;
    if (email) {
        const ZVStanza* item = plainChild(child(userProfile, "emails"), "item");
        *email = item ? item->text : std::string();
    }
    if (fullName)
        *fullName = childText(userProfile, "fullName");
    if (userId)
        *userId = childText(userProfile, "userId");
    if (userName)
        *userName = childText(userProfile, "userName");
}
