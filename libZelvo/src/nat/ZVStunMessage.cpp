/*
 * Reads and writes STUN messages in network byte order. On the way in, stunParseMessage checks the
 * header, then walks the attributes and hands each to parseAttribute, which sets the matching has
 * flag and fills the field through a parser for that shape. On the way out, stunBuildReqSimple
 * prepares a binding request, and stunEncodeMessage adds up the size, checks it against the buffer
 * and only then writes through the encode helpers. Those helpers do no bounds checks of their own
 * and depend on that order.
 */
#include "ZVStunMessage.h"

#include <cstring>
#include <vector>

#include "ZVLog.h"
#include "ZVUtil.h"

namespace {

// The bytes are read as unsigned because plain char may be signed: a byte of 0x80 would otherwise
// smear ones over the high half. The bytes 0x01 0x02 give 258 on any host.
uint16_t read16(const char* p)
{
    const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
    return static_cast<uint16_t>((u[0] << 8) | u[1]);
}

uint32_t read32(const char* p)
{
    const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
    // Each byte is widened before the shift; as an int, a first byte of 0x80 or more shifted by 24
    // would run into the sign bit.
    return (uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) | (uint32_t(u[2]) << 8) | uint32_t(u[3]);
}

// The value is two pad bytes, the class, the number and then the reason text, so a length of 12
// leaves 8 bytes of reason. The reason buffer needs room for STUN_MAX_ERROR_VALUE - 4 bytes plus
// the terminator.
bool parseAtrError(const char* body, unsigned int hdrLen, StunAtrError& result)
{
    if (hdrLen < 4 || hdrLen > STUN_MAX_ERROR_VALUE) {
        ZVLOG_ERROR("ErrorCode has a bad length %u", hdrLen);
        return false;
    }
    result.pad = read16(body);
    result.errorClass = static_cast<uint8_t>(body[2]);
    result.number = static_cast<uint8_t>(body[3]);
    result.sizeReason = static_cast<uint16_t>(hdrLen - 4);
    memcpy(result.reason, body + 4, result.sizeReason);
    result.reason[result.sizeReason] = '\0';
    return true;
}

bool parseAtrUnknown(const char* body, unsigned int hdrLen, StunAtrUnknown& result)
{
    // Together the two tests let through 0, 4, 8, 12 or 16 bytes, so attrType never receives more
    // than 8 entries of two bytes each.
    if (hdrLen > 17 || hdrLen % 4 != 0)
        return false;
    result.numAttributes = static_cast<uint16_t>(hdrLen / 2);
    for (unsigned int i = 0; i < result.numAttributes; ++i)
        result.attrType[i] = read16(body + 2 * i);
    return true;
}

// Reads one attribute into the message; false fails the whole parse.
bool parseAttribute(uint16_t type, const char* body, unsigned int len, StunMessage& msg)
{
    // Each flag is set before its value is parsed, so a flag means something only when the whole
    // parse returns true. A repeated attribute overwrites the earlier one.
    switch (type) {
    case STUN_ATR_MAPPED_ADDRESS:
        msg.hasMappedAddress = true;
        if (!stunParseAtrAddress(body, len, msg.mappedAddress)) {
            ZVLOG_ERROR("problem parsing MappedAddress");
            return false;
        }
        return true;
    case STUN_ATR_RESPONSE_ADDRESS:
        msg.hasResponseAddress = true;
        if (!stunParseAtrAddress(body, len, msg.responseAddress)) {
            ZVLOG_ERROR("problem parsing ResponseAddress");
            return false;
        }
        return true;
    case STUN_ATR_CHANGE_REQUEST:
        msg.hasChangeRequest = true;
        if (!stunParseAtrChangeRequest(body, len, msg.changeRequest)) {
            ZVLOG_ERROR("problem parsing ChangeRequest");
            return false;
        }
        return true;
    case STUN_ATR_SOURCE_ADDRESS:
        msg.hasSourceAddress = true;
        if (!stunParseAtrAddress(body, len, msg.sourceAddress)) {
            ZVLOG_ERROR("problem parsing SourceAddress");
            return false;
        }
        return true;
    case STUN_ATR_CHANGED_ADDRESS:
        msg.hasChangedAddress = true;
        if (!stunParseAtrAddress(body, len, msg.changedAddress)) {
            ZVLOG_ERROR("problem parsing ChangedAddress");
            return false;
        }
        return true;
    case STUN_ATR_USERNAME:
        msg.hasUsername = true;
        if (!stunParseAtrString(body, len, msg.username)) {
            ZVLOG_ERROR("problem parsing Username");
            return false;
        }
        return true;
    case STUN_ATR_PASSWORD:
        msg.hasPassword = true;
        if (!stunParseAtrString(body, len, msg.password)) {
            ZVLOG_ERROR("problem parsing Password");
            return false;
        }
        return true;
    case STUN_ATR_MESSAGE_INTEGRITY:
        msg.hasMessageIntegrity = true;
        if (!stunParseAtrIntegrity(body, len, msg.messageIntegrity)) {
            ZVLOG_ERROR("problem parsing MessageIntegrity");
            return false;
        }
        return true;
    case STUN_ATR_ERROR_CODE:
        msg.hasErrorCode = true;
        return parseAtrError(body, len, msg.errorCode);
    case STUN_ATR_UNKNOWN_ATTRIBUTES:
        msg.hasUnknownAttributes = true;
        if (!parseAtrUnknown(body, len, msg.unknownAttributes)) {
            ZVLOG_ERROR("problem parsing UnknownAttribute");
            return false;
        }
        return true;
    case STUN_ATR_REFLECTED_FROM:
        msg.hasReflectedFrom = true;
        if (!stunParseAtrAddress(body, len, msg.reflectedFrom)) {
            ZVLOG_ERROR("problem parsing ReflectedFrom");
            return false;
        }
        return true;
    case STUN_ATR_XOR_ONLY:
        msg.hasXorOnly = true;
        return true;
    case STUN_ATR_XOR_MAPPED_ADDRESS:
    case STUN_ATR_XOR_MAPPED_ADDRESS_OLD:
        // Both type codes fill the same field, and the address is kept as it arrived, with no XOR
        // undone here.
        msg.hasXorMappedAddress = true;
        if (!stunParseAtrAddress(body, len, msg.xorMappedAddress)) {
            ZVLOG_ERROR("problem parsing XorMappedAddress");
            return false;
        }
        return true;
    case STUN_ATR_SERVER_NAME:
        msg.hasServerName = true;
        if (!stunParseAtrString(body, len, msg.serverName)) {
            ZVLOG_ERROR("problem parsing ServerName");
            return false;
        }
        return true;
    case STUN_ATR_SECONDARY_ADDRESS:
        msg.hasSecondaryAddress = true;
        if (!stunParseAtrAddress(body, len, msg.secondaryAddress)) {
            ZVLOG_ERROR("problem parsing secondaryAddress");
            return false;
        }
        return true;
    default:
        // A mandatory attribute we do not know makes the answer unusable;
        // optional ones (0x8000 and up) are skipped.
        return type >= 0x8000;
    }
}

} // namespace

// Port and address come out in host byte order. The value must be exactly 8 bytes: pad, family,
// two of port and four of address. When the family is refused, result is already partly filled.
bool stunParseAtrAddress(const char* body, unsigned int hdrLen, StunAtrAddress4& result)
{
    if (hdrLen != 8) {
        ZVLOG_ERROR("hdrLen wrong for Address");
        return false;
    }
    result.pad = static_cast<uint8_t>(body[0]);
    result.family = static_cast<uint8_t>(body[1]);
    if (result.family == STUN_FAMILY_IPV6) {
        ZVLOG_ERROR("ipv6 not supported");
        return false;
    }
    if (result.family != STUN_FAMILY_IPV4) {
        ZVLOG_ERROR("bad address family: %hu", static_cast<unsigned short>(result.family));
        return false;
    }
    result.port = read16(body + 2);
    result.addr = read32(body + 4);
    return true;
}

bool stunParseAtrString(const char* body, unsigned int hdrLen, StunAtrString& result)
{
    // The length stays below STUN_MAX_STRING so that the terminator written at value[hdrLen] still
    // has a place.
    if (hdrLen >= STUN_MAX_STRING) {
        ZVLOG_ERROR("String is too large");
        return false;
    }
    // The message walk steps by the claimed length and skips no padding, so a string of 5 bytes
    // would put the next header out of line.
    if (hdrLen % 4 != 0) {
        ZVLOG_ERROR("Bad length string %u", hdrLen);
        return false;
    }
    result.sizeValue = static_cast<uint16_t>(hdrLen);
    memcpy(result.value, body, hdrLen);
    result.value[hdrLen] = '\0';
    return true;
}

bool stunParseAtrIntegrity(const char* body, unsigned int hdrLen, StunAtrIntegrity& result)
{
    if (hdrLen != 20) {
        ZVLOG_ERROR("MessageIntegrity must be 20 bytes");
        return false;
    }
    memcpy(result.hash, body, 20);
    return true;
}

bool stunParseAtrChangeRequest(const char* body, unsigned int hdrLen, StunAtrChangeRequest& result)
{
    if (hdrLen != 4) {
        ZVLOG_ERROR("hdr length = %u expecting %d", hdrLen, 4);
        ZVLOG_ERROR("Incorrect size for ChangeRequest");
        return false;
    }
    result.value = read32(body);
    return true;
}

bool stunParseMessage(const char* data, unsigned int length, StunMessage& msg)
{
    // Clears every has flag, so fields of an earlier message cannot show through; this requires
    // StunMessage to stay a plain struct with no owning members.
    memset(&msg, 0, sizeof(msg));
    if (length < STUN_HEADER_SIZE) {
        ZVLOG_ERROR("Bad message. Too short");
        return false;
    }
    msg.msgHdr.msgType = read16(data);
    msg.msgHdr.msgLength = read16(data + 2);
    memcpy(msg.msgHdr.id, data + 4, STUN_TRANSACTION_ID_SIZE);
    // The length field leaves out the header and must account for the input exactly: with the
    // 20-byte STUN header, 28 bytes need a field of 8. Truncated input and trailing bytes are both
    // refused.
    if (static_cast<unsigned int>(msg.msgHdr.msgLength) + STUN_HEADER_SIZE != length) {
        ZVLOG_ERROR("Message header length doesn't match message size: %hu - %u",
                    static_cast<unsigned short>(msg.msgHdr.msgLength), length);
        return false;
    }
    const char* body = data + STUN_HEADER_SIZE;
    unsigned int size = msg.msgHdr.msgLength;
    while (size > 0) {
        // Must come before the length test below, where size - 4 is unsigned and would wrap for
        // fewer than 4 bytes.
        if (size < 4) {
            ZVLOG_ERROR("%u bytes left, too few for an attribute header", size);
            return false;
        }
        const uint16_t type = read16(body);
        const unsigned int len = read16(body + 2);
        // With 12 bytes left, the attribute header takes 4, so a length of 8 just fits and 9 is
        // refused.
        if (len > size - 4) {
            ZVLOG_ERROR("claims attribute is larger than size of message (attribute type=%d)", int(type));
            return false;
        }
        if (!parseAttribute(type, body + 4, len, msg))
            return false;
        body += 4 + len;
        size -= 4 + len;
    }
    return true;
}

void stunBuildReqSimple(StunMessage* msg, const StunAtrString& username, bool changePort, bool changeIp,
                        unsigned int id)
{
    memset(msg, 0, sizeof(*msg));
    msg->msgHdr.msgType = STUN_BINDING_REQUEST;
    // Answers are trusted only when they carry the whole id back: it must
    // not be guessable from earlier requests.
    const std::vector<char> random = ZVUtil_randomVec(STUN_TRANSACTION_ID_SIZE);
    memcpy(msg->msgHdr.id, random.data(), STUN_TRANSACTION_ID_SIZE);
    // Only the low byte of id is kept, replacing the first random byte: an id of 0x103 leaves 0x03
    // there. An answer echoing the transaction id thus carries this byte back.
    msg->msgHdr.id[0] = static_cast<uint8_t>(id);
    msg->hasChangeRequest = true;
    msg->changeRequest.value = (changeIp ? STUN_CHANGE_IP_FLAG : 0) | (changePort ? STUN_CHANGE_PORT_FLAG : 0);
    if (username.sizeValue > 0) {
        msg->hasUsername = true;
        msg->username = username;
    }
}

char* encode16(char* buf, uint16_t data)
{
    buf[0] = static_cast<char>(data >> 8);
    buf[1] = static_cast<char>(data);
    return buf + 2;
}

char* encode32(char* buf, uint32_t data)
{
    buf[0] = static_cast<char>(data >> 24);
    buf[1] = static_cast<char>(data >> 16);
    buf[2] = static_cast<char>(data >> 8);
    buf[3] = static_cast<char>(data);
    return buf + 4;
}

// Takes 12 bytes, which stunEncodeMessage counts in advance: 4 of attribute header and 8 of value.
// The family is written as IPv4 whatever atr.family holds.
char* encodeAtrAddress4(char* ptr, uint16_t type, const StunAtrAddress4& atr)
{
    ptr = encode16(ptr, type);
    ptr = encode16(ptr, 8);
    *ptr++ = static_cast<char>(atr.pad);
    *ptr++ = static_cast<char>(STUN_FAMILY_IPV4);
    ptr = encode16(ptr, atr.port);
    return encode32(ptr, atr.addr);
}

char* encodeAtrString(char* ptr, uint16_t type, const StunAtrString& atr)
{
    ptr = encode16(ptr, type);
    ptr = encode16(ptr, atr.sizeValue);
    memcpy(ptr, atr.value, atr.sizeValue);
    return ptr + atr.sizeValue;
}

// Returns the bytes written, or 0 with the buffer untouched when the message does not fit. Of the
// attributes, only the five addresses below, the change request and the username are sent.
unsigned int stunEncodeMessage(const StunMessage& msg, char* buffer, unsigned int size, const StunAtrString&)
{
    // Must count exactly what is written below, since need is both the bounds check and the source
    // of the length sent. A request with only a change request needs 20 + 8 = 28 bytes; an 8-byte
    // username adds 12, making 40.
    unsigned int need = STUN_HEADER_SIZE;
    const StunAtrAddress4* addresses[] = {
        msg.hasMappedAddress ? &msg.mappedAddress : nullptr,
        msg.hasResponseAddress ? &msg.responseAddress : nullptr,
        msg.hasSourceAddress ? &msg.sourceAddress : nullptr,
        msg.hasChangedAddress ? &msg.changedAddress : nullptr,
        msg.hasReflectedFrom ? &msg.reflectedFrom : nullptr,
    };
    // Runs parallel to addresses: entry i is the type of address i, so both lists must change
    // together.
    const uint16_t addressTypes[] = {STUN_ATR_MAPPED_ADDRESS, STUN_ATR_RESPONSE_ADDRESS, STUN_ATR_SOURCE_ADDRESS,
                                     STUN_ATR_CHANGED_ADDRESS, STUN_ATR_REFLECTED_FROM};
    for (const StunAtrAddress4* a : addresses)
        if (a)
            need += 12;
    if (msg.hasChangeRequest)
        need += 8;
    const bool username = msg.hasUsername && msg.username.sizeValue < STUN_MAX_STRING;
    if (username)
        need += 4 + msg.username.sizeValue;
    if (need > size || need - STUN_HEADER_SIZE > 0xFFFF)
        return 0;

    char* ptr = encode16(buffer, msg.msgHdr.msgType);
    char* lengthField = ptr;
    ptr = encode16(ptr, 0);
    memcpy(ptr, msg.msgHdr.id, STUN_TRANSACTION_ID_SIZE);
    ptr += STUN_TRANSACTION_ID_SIZE;
    for (unsigned int i = 0; i < sizeof(addresses) / sizeof(addresses[0]); ++i)
        if (addresses[i])
            ptr = encodeAtrAddress4(ptr, addressTypes[i], *addresses[i]);
    if (msg.hasChangeRequest) {
        ptr = encode16(ptr, STUN_ATR_CHANGE_REQUEST);
        ptr = encode16(ptr, 4);
        ptr = encode32(ptr, msg.changeRequest.value);
    }
    if (username)
        ptr = encodeAtrString(ptr, STUN_ATR_USERNAME, msg.username);
    // Fills in the zero left above; for the 40-byte request it becomes 20, as the header is not
    // counted.
    encode16(lengthField, static_cast<uint16_t>(need - STUN_HEADER_SIZE));
    return need;
}
