#pragma once

#include <cstdint>
#include <string>

#include "ZVHttpHandlerListener.h"

// What a profile test hears of its HTTP request: the body and the end of the
// request go to the test; the other reports say nothing a measurement needs,
// unless a test's own listener takes them.
template <class Test> class ZVProfileTestHttpListener : public ZVHttpHandlerListener {
public:
    explicit ZVProfileTestHttpListener(Test& test) : m_test(test) {}
    void onInvalidResponse() override {}
    ZVResult onContent(const ZVByteRange& data, uint32_t* consumed) override { return m_test.onContent(data, consumed); }
    void onClose(const ZVByteRange& rest, ZVResult, const std::string&) override { m_test.onClose(rest); }
    void onInvalidRequest(uint32_t) override {}
    void onRedirectError() override {}
    void onProxyHttpError(uint32_t, ZVResult) override {}
    void onHeader(const std::string&, const std::string&) override {}

protected:
    Test& m_test;
};
