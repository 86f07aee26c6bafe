#include "ZVFlvHttpStreamOut.h"

#include <algorithm>

#include "ZVByteRange.h"
#include "ZVLog.h"
#include "ZVMediaPieceSource.h"
#include "ZVNetCore.h"
#include "ZVResultException.h"
#include "ZVUrlParser.h"
#include "ZVUtil.h"

namespace {

// "FLV", version 1, video only, header length 9, PreviousTagSize0 0.
const char ZV_FLV_HEADER[ZVFlvHttpStreamOut::HEADER_SIZE] = {'F', 'L', 'V', 1, 1, 0, 0, 0, 9, 0, 0, 0, 0};
const size_t ZV_FLV_FLAGS_AT = 4;
const uint64_t ZV_FLV_FILE_HEADER = 9;
// A tag's head before its data, and the previous tag size after it.
const uint64_t ZV_FLV_TAG_HEAD = 11;
const uint64_t ZV_FLV_TAG_TAIL = 4;
// Script data and codec configurations stand at the start of a file; a
// file that has not shown its first frame this far has none to give.
const uint64_t ZV_FLV_PREFIX_LIMIT = 1024 * 1024;

uint32_t flvBig(const std::string& b, size_t at, size_t n)
{
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i)
        v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}

}  // namespace

ZVFlvHttpStreamOut::Prefix ZVFlvHttpStreamOut::findPrefix(const std::string& start, uint64_t pos,
                                                          uint64_t fileLength)
{
    Prefix p;
    // Tags that end by the position; what lies past it goes out anyway.
    const uint64_t stop = std::min(std::min(pos, fileLength), ZV_FLV_PREFIX_LIMIT);
    const uint64_t have = start.size();
    if (have < ZV_FLV_FILE_HEADER) {
        p.decided = have >= stop;
        return p;
    }
    p.decided = true;
    if (start.compare(0, 3, "FLV") != 0)
        return p;
    uint64_t at = uint64_t(flvBig(start, 5, 4)) + ZV_FLV_TAG_TAIL;
    std::string tags;
    bool script = false, video = false, audio = false;
    for (;;) {
        if (at + ZV_FLV_TAG_HEAD + 2 > stop)
            break;
        if (at + ZV_FLV_TAG_HEAD + 2 > have) {
            p.decided = false;
            return p;
        }
        const int type = static_cast<unsigned char>(start[at]);
        const unsigned char b0 = static_cast<unsigned char>(start[at + ZV_FLV_TAG_HEAD]);
        const unsigned char b1 = static_cast<unsigned char>(start[at + ZV_FLV_TAG_HEAD + 1]);
        bool* seen = nullptr;
        if (type == 18)
            seen = &script;
        else if (type == 9 && (b0 & 0x0F) == 7 && b1 == 0)
            seen = &video;  // the AVC decoder configuration
        else if (type == 8 && (b0 >> 4) == 10 && b1 == 0)
            seen = &audio;  // the AudioSpecificConfig
        else
            break;  // the first frame (or no tag): the configurations are all in
        const uint64_t end = at + ZV_FLV_TAG_HEAD + flvBig(start, at + 1, 3) + ZV_FLV_TAG_TAIL;
        if (end > stop)
            break;
        if (end > have) {
            p.decided = false;
            return p;
        }
        if (!*seen) {
            *seen = true;
            tags.append(start, at, end - at);
        }
        at = end;
    }
    // A codec that needs no configuration plays from any key frame: such a
    // file goes out as it is.
    if (video || audio) {
        p.tags = tags;
        p.flags = static_cast<char>((start[ZV_FLV_FLAGS_AT] & 0x05) | (video ? 0x01 : 0) | (audio ? 0x04 : 0));
    }
    return p;
}

boost::shared_ptr<ZVHttpTransferStream> ZVFlvHttpStreamOut::create(
    const std::map<std::string, std::string>& params, const std::map<std::string, std::string>& headers,
    ZVNetCore& core, const boost::shared_ptr<ZVHttpStreamOutListener>& listener,
    const ZVHttpStreamOutContext& context)
{
    try {
        const std::string file = ZVUtil_sdLookup(params, "file");
        const ZVUrlParser url(ZVByteRange(file), nullptr);
        boost::shared_ptr<ZVFlvHttpStreamOut> s(new ZVFlvHttpStreamOut(url.path, params, headers, core, listener, context));
        s->start();
        return s;
    } catch (const ZVException& e) {
        ZVLOG_ERROR("%s", e.toStr().c_str());
    }
    return boost::shared_ptr<ZVHttpTransferStream>();
}

ZVFlvHttpStreamOut::ZVFlvHttpStreamOut(const std::string& path, const std::map<std::string, std::string>& params,
                                       const std::map<std::string, std::string>& headers, ZVNetCore& core,
                                       const boost::shared_ptr<ZVHttpStreamOutListener>& listener,
                                       const ZVHttpStreamOutContext& context)
    : ZVHttpStreamOut(path, params, headers, core, listener, "", "", context, false),
      m_flvStart(0),
      m_scanning(false),
      m_scanReading(false),
      m_scanFailed(false),
      m_flags(ZV_FLV_HEADER[ZV_FLV_FLAGS_AT])
{
    std::string position = ZVUtil_sdLookup(params, "pos");
    if (position.empty())
        position = ZVUtil_sdLookup(params, "start");
    if (!position.empty() && !ZVUtil_parseDecimal(position, &m_flvStart))
        ZV_THROW("failed lexical_cast", ZV_FAILURE);
    m_nextByte = m_flvStart;
}

bool ZVFlvHttpStreamOut::refuseStart(uint64_t length)
{
    // At the very end the player gets the header and no tag, which is an
    // empty but valid stream; past it there is nothing to start from.
    if (m_flvStart > length) {
        respondUnsatisfiable(length);
        return true;
    }
    return false;
}

bool ZVFlvHttpStreamOut::readyToAnswer()
{
    if (m_flvStart == 0)
        return true;
    // The head carries the length, so the file's start is read first.
    m_scanning = true;
    scan();
    return false;
}

void ZVFlvHttpStreamOut::notifyPieceSaved(unsigned int piece)
{
    if (m_scanning)
        scan();
    else
        ZVHttpStreamOut::notifyPieceSaved(piece);
}

void ZVFlvHttpStreamOut::scan()
{
    if (m_scanReading)
        return;
    Prefix found;
    if (m_scanFailed)
        found.decided = true;  // without configurations, as the file is
    else
        found = findPrefix(m_scanned, m_flvStart, fileLength());
    ZVMediaPieceSource* source = pieces();
    const uint64_t at = m_scanned.size();
    const uint32_t piece = found.decided ? ZV_NO_PIECE : source->pieceForOffset(at);
    if (piece == ZV_NO_PIECE) {
        m_scanning = false;
        m_prefix = found.tags;
        m_flags = found.flags;
        m_scanned.clear();
        beginAnswer();
        return;
    }
    if (!source->hasPiece(piece)) {
        // The piece-saved notice brings us back.
        source->setSequentialStart(at, false);
        return;
    }
    const uint64_t pieceStart = source->pieceOffset(piece);
    const uint64_t pieceEnd = std::min(pieceStart + source->pieceLength(piece), fileLength());
    if (at < pieceStart || pieceEnd <= at) {
        m_scanFailed = true;  // a layout that does not hold the byte
        scan();
        return;
    }
    const uint32_t length = static_cast<uint32_t>(std::min(pieceEnd - at, ZV_FLV_PREFIX_LIMIT));
    m_scanReading = true;
    ZVNetCore& core = netCore();
    source->read(piece, static_cast<uint32_t>(at - pieceStart), length, this,
                 [this, &core](ZVResult result, const boost::shared_ptr<ZVBuf>& buf) {
                     // Any thread: back to the core, where the stream lives.
                     core.sched([this, result, buf] { scanned(result, buf); }, 0, this);
                 });
}

void ZVFlvHttpStreamOut::scanned(ZVResult result, const boost::shared_ptr<ZVBuf>& buf)
{
    m_scanReading = false;
    if (result != ZV_OK || !buf || buf->length == 0) {
        ZVLOG_OBJ_WARN(this, "could not read the start of the FLV file: sending it without its configurations");
        m_scanFailed = true;
    } else {
        m_scanned.append(buf->data, buf->length);
    }
    scan();
}

std::vector<char> ZVFlvHttpStreamOut::makeBodyStart()
{
    if (m_flvStart == 0)
        return std::vector<char>();
    std::vector<char> start(ZV_FLV_HEADER, ZV_FLV_HEADER + HEADER_SIZE);
    start[ZV_FLV_FLAGS_AT] = m_flags;
    start.insert(start.end(), m_prefix.begin(), m_prefix.end());
    return start;
}

void ZVFlvHttpStreamOut::makeHeaders(std::map<std::string, std::string>& headers)
{
    headers["Content-Type"] = "video/x-flv";
    headers["X-Content-Type-Options"] = "nosniff";
    const uint64_t length = m_flvStart > 0 ? m_lastByte - m_flvStart + HEADER_SIZE + m_prefix.size() : m_lastByte;
    headers["Content-Length"] = std::to_string(length);
}
