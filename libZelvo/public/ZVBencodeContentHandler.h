#pragma once

// Event interface of the bencode parser. Every operation returns 1 to go on;
// any other value aborts the parse at once.
class ZVBencodeContentHandler {
public:
    virtual ~ZVBencodeContentHandler() {}

    virtual int onInt(long long value) = 0;
    // The bytes point into the parser's input and live only during the call.
    virtual int onString(const char* data, unsigned int length) = 0;
    virtual int onListStart() = 0;
    virtual int onListEnd() = 0;
    virtual int onDictStart() = 0;
    // A key was read; its value's events follow.
    virtual int onDictElement(const char* key, unsigned int length) = 0;
    // start is the "d" that opened this dictionary in the input and length its
    // whole encoding up to and including the closing "e".
    virtual int onDictEnd(const char* start, unsigned int length) = 0;
};
