#pragma once

// What a stream parser says after it was fed bytes. A parser that said
// ZV_PARSE_BAD says it again on every later call: the bytes behind a broken
// message cannot be trusted, so the owner closes the connection.
enum ZVParseResult {
    // A whole message (or head) has been read; what follows it is left.
    ZV_PARSE_DONE = 0,
    // Everything complete has been read; feed again once more bytes arrive.
    ZV_PARSE_MORE = 1,
    // Not an acceptable message.
    ZV_PARSE_BAD = 2
};

// Why a parser said ZV_PARSE_BAD; each parser keeps the first reason and
// gives it with every later BAD. Owners log it and pick their answer by it
// (an HTTP server, say, a 400 against a 413), never by a message text.
enum ZVParseReason {
    // The parser is not bad.
    ZV_PARSE_REASON_NONE = 0,
    // Bytes that break the format's grammar.
    ZV_PARSE_REASON_SYNTAX = 1,
    // A length, a line, a depth or a total past one of the parser's limits.
    ZV_PARSE_REASON_TOO_LARGE = 2,
    // Well formed, but of a kind this system does not take.
    ZV_PARSE_REASON_UNSUPPORTED = 3,
    // Two parts of one message that contradict each other.
    ZV_PARSE_REASON_CONFLICT = 4,
    // The input ends inside an item whose length said there was more (for
    // parsers handed a whole buffer, where nothing more will come).
    ZV_PARSE_REASON_TRUNCATED = 5,
    // A listener refused what was read.
    ZV_PARSE_REASON_REFUSED = 6
};

inline const char* ZVParseReason_name(ZVParseReason reason)
{
    switch (reason) {
    case ZV_PARSE_REASON_NONE: return "none";
    case ZV_PARSE_REASON_SYNTAX: return "syntax";
    case ZV_PARSE_REASON_TOO_LARGE: return "too large";
    case ZV_PARSE_REASON_UNSUPPORTED: return "unsupported";
    case ZV_PARSE_REASON_CONFLICT: return "conflict";
    case ZV_PARSE_REASON_TRUNCATED: return "truncated";
    case ZV_PARSE_REASON_REFUSED: return "refused";
    }
    return "unknown";
}
