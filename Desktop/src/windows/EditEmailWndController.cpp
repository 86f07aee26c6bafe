/*
 * Checks the lengths of the sender's address and name before it stores both in the user defaults
 * and posts a change notification.
 */
#include "EditEmailWndController.h"

#include "Dialogs.h"
#include "NotificationCenter.h"
#include "Services.h"
#include "SettingValue.h"
#include "UserDefaults.h"
#include "libZelvoController.h"

namespace {

// Characters, not bytes: a name in another script is not cut short.
std::size_t senderTextLength(const std::string& utf8)
{
    std::size_t n = 0;
    // UTF-8 continuation bytes look like 10xxxxxx, so leaving them out counts code points: "é" is
    // the two bytes C3 A9 and adds one.
    for (unsigned char c : utf8)
        if ((c & 0xC0) != 0x80)
            ++n;
    return n;
}

} // namespace

bool EditEmailWndController::actionOK(const std::string& fullName, const std::string& email)
{
    if (senderTextLength(email) > 64 || senderTextLength(fullName) > 64) {
        Dialogs::emailTooLong();
        return false;
    }
    if (plat::UserDefaults* d = plat::services().defaults) {
        d->setValue("kEmailAddress", plat::SettingValue::text(email));
        d->setValue("kEmailName", plat::SettingValue::text(fullName));
    }
    plat::NotificationCenter::defaultCenter().post(libZelvoController::EmailChange);
    return true;
}
