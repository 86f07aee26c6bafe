#pragma once

// Kind of a channel.
enum ZVProtocolType {
    PROTOCOL_TYPE_TCP = 1,
    PROTOCOL_TYPE_PSEUDOTCP = 2,
    PROTOCOL_TYPE_STUNT = 3,
};

// "PROTOCOL_TYPE_TCP", ... ; "PROTOCOL_TYPE_unknown" for any other value.
const char* ZVProtocolType_name(ZVProtocolType type);
