/*
 * Gathers separate helpers for identifiers, start-up checks, the edition logo, file and address
 * tests, and the age check. Those that need the settings, the instance lock or the account look up
 * the service on each call and fall back to a fixed answer, or do nothing, when it is absent. Most
 * only compute an answer, but isAppRunning tries to take the lock, and checkDefaultSaveDir creates
 * folders and may write a setting.
 */
#include "Utilities.h"

#include <regex.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>

#include "Paths.h"
#include "Services.h"
#include "ShellContext.h"
#include "SingleInstance.h"
#include "SystemFacts.h"
#include "UserDefaults.h"
#include "ZVCiCalls.h"

std::string Utilities::utilitiesGUID32()
{
    unsigned char bytes[16];
    std::ifstream urandom("/dev/urandom", std::ios::binary);
    // If the device cannot supply all 16 bytes, each of them is drawn afresh from random_device.
    if (!urandom.read(reinterpret_cast<char*>(bytes), sizeof bytes)) {
        std::random_device rd;
        for (unsigned char& b : bytes)
            b = static_cast<unsigned char>(rd());
    }
    // Sets the version and variant bits of a random UUID: the 13th digit of the result is 4 and
    // the 17th is 8, 9, A or B.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

bool Utilities::isAppRunning()
{
    plat::SingleInstance* instance = plat::services().instance;
    if (!instance)
        return false;
    // Asking also tries to take the lock: if that succeeds, the answer is false. A failed attempt
    // alone does not prove another copy, hence the second question.
    return !instance->acquire() && instance->anotherIsRunning();
}

void Utilities::checkDefaultSaveDir()
{
    plat::UserDefaults* d = plat::services().defaults;
    if (!d)
        return;
    const std::string download = d->stringForKey("kDownloadPath");
    struct stat st;
    if (!download.empty() && stat(download.c_str(), &st) != 0)
        mkdir(download.c_str(), 0755);
    std::string channel = d->stringForKey("kChannelPath");
    // Only an unset channel folder gets the default below the download folder; one already chosen
    // is kept.
    if (channel.empty()) {
        channel = plat::Paths::join(download, "Channels");
        d->setValue("kChannelPath", plat::SettingValue::text(channel));
    }
    // Needs no check first, since mkdir leaves an existing folder untouched.
    if (!channel.empty())
        mkdir(channel.c_str(), 0755);
}

std::string Utilities::logoForBrandLevel(const std::string& brandLevel)
{
    // strtol gives 0 for empty or non-numeric text, so an account without a level gets the default
    // badge.
    const long level = std::strtol(brandLevel.c_str(), nullptr, 10);
    switch (level) {
    case 200: return "logo_plus.png";
    case 300:
    case 301: return "logo_pro.png";
    case 400: return "logo_publisher.png";
    default: return "ZelvoLogoBadge.png";
    }
}

std::string Utilities::getLogoImage()
{
    ZVCiCalls* ci = shellContext().ci;
    return logoForBrandLevel(ci ? ci->getSubscriptionParam("brandLevel") : std::string());
}

int ZVMediaTypeForExtension(const std::string& path)
{
    // A set's position is the type number returned, and isImage and isVideo compare against 2 and
    // 1, so the order must not change.
    static const std::set<std::string> sets[4] = {
        {"mp3", "ogg", "wma", "aiff", "aif", "au", "mod", "wav", "mid", "m4a"},
        {"mp4", "avi", "mov", "mpg", "mpeg", "asf", "rm", "ram", "divx"},
        {"gif", "jpg", "jpe", "jpeg", "png", "tif", "tiff", "bmp"},
        {"doc", "pdf", "rtf", "rtfd", "txt", "htm", "html"},
    };
    std::string ext = plat::Paths::extension(path);
    // The sets hold lower case only, so "JPG" has to become "jpg" to match. Taking unsigned char
    // matters because tolower is undefined for negative values.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (int type = 0; type < 4; ++type)
        if (sets[type].count(ext))
            return type;
    return 4;
}

bool isImage(const std::string& path)
{
    return ZVMediaTypeForExtension(path) == 2;
}

bool isVideo(const std::string& path)
{
    return ZVMediaTypeForExtension(path) == 1;
}

bool isValidEmail(const std::string& text)
{
    regex_t re;
    // Anchored: the whole entry is one address, so that "Bob <bob@x.test>"
    // is refused rather than mailed as typed. Top-level names of more than
    // four letters passed before (on their first four) and still do.
    if (regcomp(&re, "^[a-zA-Z0-9._%-]+@[a-zA-Z0-9.-]+\\.[a-zA-Z]{2,}$", REG_EXTENDED | REG_NOSUB) != 0)
        return false;
    const bool match = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
    // A compiled pattern owns memory, so it is freed whether or not the text matched.
    regfree(&re);
    return match;
}

bool containsForbiddenCharacter(const std::string& name)
{
    if (name.find_first_of("<>*?:\"/\\|") != std::string::npos)
        return true;
    // A dot is refused only at either end: "notes.txt" passes, ".notes" and "notes." do not. An
    // empty name counts as free of forbidden characters.
    return !name.empty() && (name.front() == '.' || name.back() == '.');
}

bool HaveDemoInfo()
{
    plat::UserDefaults* d = plat::services().defaults;
    if (!d)
        return false;
    return !d->value("kAge").isNone() && !d->value("kSex").isNone() && !d->value("kCountry").isNone();
}

bool NotOldEnough(int currentYear)
{
    plat::UserDefaults* d = plat::services().defaults;
    const long long born = d ? d->integerForKey("kAge") : 0;
    // kAge is used as a year of birth, and 0 counts as too young. Only years are compared: born in
    // 2010, a user passes from the start of 2023.
    return born == 0 || currentYear - born < 13;
}

bool NotOldEnough()
{
    plat::SystemFacts* f = plat::services().facts;
    // With 1970 as the fallback year, anyone born after 1957 counts as too young.
    return NotOldEnough(f ? f->currentYear() : 1970);
}
