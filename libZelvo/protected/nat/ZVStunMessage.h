#pragma once

// STUN messages after RFC 3489: the binding request the tester sends and the
// answers it reads. Every field is kept in host order once parsed; the wire
// is big-endian throughout.

#include <cstdint>

static const unsigned int STUN_HEADER_SIZE = 20;
static const unsigned int STUN_MAX_STRING = 256;
// An ERROR-CODE value is at most 1023 bytes, 4 of them before the text.
static const unsigned int STUN_MAX_ERROR_VALUE = 1023;
static const unsigned int STUN_MAX_UNKNOWN_ATTRIBUTES = 8;
static const unsigned int STUN_TRANSACTION_ID_SIZE = 16;

static const uint16_t STUN_BINDING_REQUEST = 0x0001;
static const uint16_t STUN_BINDING_RESPONSE = 0x0101;
static const uint16_t STUN_BINDING_ERROR_RESPONSE = 0x0111;

static const uint16_t STUN_ATR_MAPPED_ADDRESS = 0x0001;
static const uint16_t STUN_ATR_RESPONSE_ADDRESS = 0x0002;
static const uint16_t STUN_ATR_CHANGE_REQUEST = 0x0003;
static const uint16_t STUN_ATR_SOURCE_ADDRESS = 0x0004;
static const uint16_t STUN_ATR_CHANGED_ADDRESS = 0x0005;
static const uint16_t STUN_ATR_USERNAME = 0x0006;
static const uint16_t STUN_ATR_PASSWORD = 0x0007;
static const uint16_t STUN_ATR_MESSAGE_INTEGRITY = 0x0008;
static const uint16_t STUN_ATR_ERROR_CODE = 0x0009;
static const uint16_t STUN_ATR_UNKNOWN_ATTRIBUTES = 0x000A;
static const uint16_t STUN_ATR_REFLECTED_FROM = 0x000B;
// The code current servers (stund among them) give XOR-MAPPED-ADDRESS.
static const uint16_t STUN_ATR_XOR_MAPPED_ADDRESS = 0x0020;
static const uint16_t STUN_ATR_XOR_ONLY = 0x0021;
// The code of the drafts before RFC 5389.
static const uint16_t STUN_ATR_XOR_MAPPED_ADDRESS_OLD = 0x8020;
static const uint16_t STUN_ATR_SERVER_NAME = 0x8022;
static const uint16_t STUN_ATR_SECONDARY_ADDRESS = 0x8050;

static const uint32_t STUN_CHANGE_IP_FLAG = 0x04;
static const uint32_t STUN_CHANGE_PORT_FLAG = 0x02;

static const uint8_t STUN_FAMILY_IPV4 = 0x01;
static const uint8_t STUN_FAMILY_IPV6 = 0x02;

struct StunMsgHdr {
    uint16_t msgType;
    uint16_t msgLength;
    uint8_t id[STUN_TRANSACTION_ID_SIZE];
};

struct StunAtrAddress4 {
    uint8_t pad;
    uint8_t family;
    uint16_t port;
    uint32_t addr;
};

struct StunAtrChangeRequest {
    uint32_t value;
};

// NUL-terminated; sizeValue counts the bytes before the NUL.
struct StunAtrString {
    char value[STUN_MAX_STRING];
    uint16_t sizeValue;
};

struct StunAtrIntegrity {
    char hash[20];
};

struct StunAtrError {
    uint16_t pad;
    uint8_t errorClass;
    uint8_t number;
    // The longest text a valid value carries, and its NUL.
    char reason[STUN_MAX_ERROR_VALUE - 4 + 1];
    uint16_t sizeReason;
};

struct StunAtrUnknown {
    uint16_t attrType[STUN_MAX_UNKNOWN_ATTRIBUTES];
    uint16_t numAttributes;
};

struct StunMessage {
    StunMsgHdr msgHdr;

    bool hasMappedAddress;
    StunAtrAddress4 mappedAddress;
    bool hasResponseAddress;
    StunAtrAddress4 responseAddress;
    bool hasChangeRequest;
    StunAtrChangeRequest changeRequest;
    bool hasSourceAddress;
    StunAtrAddress4 sourceAddress;
    bool hasChangedAddress;
    StunAtrAddress4 changedAddress;
    bool hasUsername;
    StunAtrString username;
    bool hasPassword;
    StunAtrString password;
    bool hasMessageIntegrity;
    StunAtrIntegrity messageIntegrity;
    bool hasErrorCode;
    StunAtrError errorCode;
    bool hasUnknownAttributes;
    StunAtrUnknown unknownAttributes;
    bool hasReflectedFrom;
    StunAtrAddress4 reflectedFrom;
    bool hasXorOnly;
    // Read like the other addresses: what the server XORed stays XORed.
    bool hasXorMappedAddress;
    StunAtrAddress4 xorMappedAddress;
    bool hasServerName;
    StunAtrString serverName;
    bool hasSecondaryAddress;
    StunAtrAddress4 secondaryAddress;
};

// Attribute readers: false (after logging) when the value is malformed.
bool stunParseAtrAddress(const char* body, unsigned int hdrLen, StunAtrAddress4& result);
bool stunParseAtrString(const char* body, unsigned int hdrLen, StunAtrString& result);
bool stunParseAtrIntegrity(const char* body, unsigned int hdrLen, StunAtrIntegrity& result);
bool stunParseAtrChangeRequest(const char* body, unsigned int hdrLen, StunAtrChangeRequest& result);

// Reads a whole datagram; false (after logging) for anything malformed.
bool stunParseMessage(const char* data, unsigned int length, StunMessage& message);

// A binding request with a CHANGE-REQUEST attribute (and the username when
// it is not empty). The transaction id comes from the system's strong
// random source, with byte 0 replaced by id.
void stunBuildReqSimple(StunMessage* message, const StunAtrString& username, bool changePort, bool changeIp,
                        unsigned int id);

// Header, present attributes, then the length field. 0 when size is too
// small for the message. The password is not used: nothing is signed.
unsigned int stunEncodeMessage(const StunMessage& message, char* buffer, unsigned int size,
                               const StunAtrString& password);

// Big-endian writers: each returns the position after what it wrote.
char* encode16(char* buf, uint16_t data);
char* encode32(char* buf, uint32_t data);
char* encodeAtrAddress4(char* ptr, uint16_t type, const StunAtrAddress4& atr);
char* encodeAtrString(char* ptr, uint16_t type, const StunAtrString& atr);
