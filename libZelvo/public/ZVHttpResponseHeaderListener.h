#pragma once

#include <string>

// Told of every header line of a response as soon as it has been parsed,
// repeats included, in the order of the response; called inside
// ZVHttpResponseHeader::parse on the parser's thread.
class ZVHttpResponseHeaderListener {
public:
    virtual ~ZVHttpResponseHeaderListener();
    virtual void onHeader(const std::string& name, const std::string& value) = 0;
};
