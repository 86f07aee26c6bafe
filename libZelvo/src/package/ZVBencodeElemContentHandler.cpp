/*
 * Builds a tree of ZVBencode elements from parser callbacks, using a stack of frames whose front
 * is the innermost open container. A new element goes into the front frame at once, so a container
 * already hangs in its parent while its children arrive. In a dictionary the key has to come first
 * and waits in the frame until the next value takes it. Callbacks return 1 to accept and -1 to
 * refuse.
 */
#include "ZVBencodeElemContentHandler.h"

int BencodeFrame::addElement(const boost::shared_ptr<ZVBencode::Element>& element)
{
    if (m_type == BENCODE_LIST) {
        static_cast<ZVBencode::List&>(*m_element).m_elements.push_back(element);
        return 1;
    }
    if (m_type == BENCODE_DICT && m_pendingKey) {
        static_cast<ZVBencode::Dict&>(*m_element).add(*m_pendingKey, element);
        m_pendingKey.reset();
        return 1;
    }
    return -1;
}

int ZVBencodeElemContentHandler::addScalar(BencodeElementType type,
                                           const boost::shared_ptr<ZVBencode::Element>& element)
{
    // A scalar becomes a frame only when nothing is open. It is then the whole result, and a later
    // element is refused because addElement accepts only lists and dictionaries.
    if (!m_frames.empty())
        return m_frames.front().addElement(element);
    m_frames.push_front(BencodeFrame(type, element));
    return 1;
}

int ZVBencodeElemContentHandler::openContainer(BencodeElementType type,
                                               const boost::shared_ptr<ZVBencode::Element>& element)
{
    int result = 1;
    if (!m_frames.empty())
        result = m_frames.front().addElement(element);
    // The frame is pushed even if the parent refused the element; the -1 still reaches the caller.
    m_frames.push_front(BencodeFrame(type, element));
    return result;
}

int ZVBencodeElemContentHandler::closeLevel(BencodeElementType type)
{
    if (m_frames.empty())
        return -1;
    const BencodeFrame& top = m_frames.front();
    // A key still waiting for its value makes the end of a dictionary an error.
    if (top.m_type != type || top.m_pendingKey)
        return -1;
    // The outermost level stays: it is the result of the parse.
    if (m_frames.size() >= 2)
        m_frames.pop_front();
    return 1;
}

int ZVBencodeElemContentHandler::onInt(long long value)
{
    return addScalar(BENCODE_INTEGER, boost::shared_ptr<ZVBencode::Element>(new ZVBencode::Integer(value)));
}

int ZVBencodeElemContentHandler::onString(const char* data, unsigned int length)
{
    return addScalar(BENCODE_STRING,
                     boost::shared_ptr<ZVBencode::Element>(new ZVBencode::String(ZVByteRange(data, length))));
}

int ZVBencodeElemContentHandler::onListStart()
{
    return openContainer(BENCODE_LIST, boost::shared_ptr<ZVBencode::Element>(new ZVBencode::List()));
}

int ZVBencodeElemContentHandler::onListEnd()
{
    return closeLevel(BENCODE_LIST);
}

int ZVBencodeElemContentHandler::onDictStart()
{
    return openContainer(BENCODE_DICT, boost::shared_ptr<ZVBencode::Element>(new ZVBencode::Dict()));
}

int ZVBencodeElemContentHandler::onDictElement(const char* key, unsigned int length)
{
    if (m_frames.empty())
        return -1;
    BencodeFrame& top = m_frames.front();
    if (top.m_type != BENCODE_DICT || top.m_pendingKey)
        return -1;
    top.m_pendingKey.reset(new ZVBencode::String(ZVByteRange(key, length)));
    return 1;
}

int ZVBencodeElemContentHandler::onDictEnd(const char* start, unsigned int length)
{
    if (m_frames.empty())
        return -1;
    BencodeFrame& top = m_frames.front();
    if (top.m_type != BENCODE_DICT || top.m_pendingKey)
        return -1;
    // The raw bytes go in before closeLevel, which may pop the frame and leave top dangling.
    static_cast<ZVBencode::Dict&>(*top.m_element).m_raw.assign(start, length);
    return closeLevel(BENCODE_DICT);
}
