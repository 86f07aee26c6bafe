/*
 * Converts transfer numbers, paths and C strings into the forms that service calls and messages
 * take.
 */
#include "ZVCiText.h"

#include "ZVResultException.h"
#include "ZVUtil.h"

// Widened to pointer size before the cast, so the number survives the round trip.
void* ZVCi_torrentCookie(uint32_t torrent) { return reinterpret_cast<void*>(static_cast<uintptr_t>(torrent)); }

std::string ZVCi_pathText(const boost::filesystem::wpath& path) { return ZVCi_pathText(path.wstring()); }

std::string ZVCi_pathText(const std::wstring& path)
{
    try {
        return ZVUtil_wstrToUTF8(path);
    } catch (const ZVResultException&) {
        return std::string("?");
    } catch (const std::exception&) {
        return std::string("?");
    }
}

std::string ZVCi_text(const char* s) { return s ? std::string(s) : std::string(); }
