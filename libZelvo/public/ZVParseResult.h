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
