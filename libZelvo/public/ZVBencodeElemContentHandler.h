#pragma once

#include <list>

#include <boost/shared_ptr.hpp>

#include "ZVBencode.h"
#include "ZVBencodeContentHandler.h"

enum BencodeElementType {
    BENCODE_INTEGER = 0,
    BENCODE_STRING = 1,
    BENCODE_LIST = 2,
    BENCODE_DICT = 3
};

// One open level of the tree builder.
struct BencodeFrame {
    BencodeFrame(BencodeElementType type, const boost::shared_ptr<ZVBencode::Element>& element)
        : m_type(type), m_element(element) {}

    // Stores a finished child in this level: 1, or -1 when the level cannot
    // take one (a scalar, or a dictionary without a pending key).
    int addElement(const boost::shared_ptr<ZVBencode::Element>& element);

    BencodeElementType m_type;
    boost::shared_ptr<ZVBencode::Element> m_element;
    boost::shared_ptr<ZVBencode::String> m_pendingKey;
};

// Builds a ZVBencode tree from parser events into a caller-owned frame list;
// the front of the list is the innermost open level.
class ZVBencodeElemContentHandler : public ZVBencodeContentHandler {
public:
    explicit ZVBencodeElemContentHandler(std::list<BencodeFrame>& frames) : m_frames(frames) {}

    int onInt(long long value) override;
    int onString(const char* data, unsigned int length) override;
    int onListStart() override;
    int onListEnd() override;
    int onDictStart() override;
    int onDictElement(const char* key, unsigned int length) override;
    int onDictEnd(const char* start, unsigned int length) override;

private:
    int addScalar(BencodeElementType type, const boost::shared_ptr<ZVBencode::Element>& element);
    int openContainer(BencodeElementType type, const boost::shared_ptr<ZVBencode::Element>& element);
    int closeLevel(BencodeElementType type);

    std::list<BencodeFrame>& m_frames;
};
