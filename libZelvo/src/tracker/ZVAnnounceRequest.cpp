#include "ZVAnnounceRequest.h"

#include "ZVBuf.h"
#include "ZVLog.h"

bool ZVAnnounceRequest::tokenBytes(std::string* bytes) const
{
    bytes->clear();
    if (token.size() % 2 != 0) {
        // The token grants access to the tracker: its length is enough to go on.
        ZVLOG_OBJ_ERROR(this, "Bad hexString of %u characters", (unsigned int)token.size());
        return false;
    }
    for (size_t i = 0; i < token.size(); i += 2) {
        const int v = ZVBuf::fromHex2(token.data() + i);
        if (v < 0) {
            bytes->clear();
            return false;
        }
        bytes->push_back(static_cast<char>(v));
    }
    return true;
}
