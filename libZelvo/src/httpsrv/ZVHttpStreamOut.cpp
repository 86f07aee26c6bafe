#include "ZVHttpStreamOut.h"

#include <algorithm>
#include <exception>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <boost/regex.hpp>

#include "ZVBuf.h"
#include "ZVFlvHttpStreamOut.h"
#include "ZVHttpStreamBudget.h"
#include "ZVHttpStreamOutListener.h"
#include "ZVLog.h"
#include "ZVMediaPieceSource.h"
#include "ZVNetCore.h"
#include "ZVResultException.h"
#include "ZVRuntime.h"
#include "ZVStreamEncrypter.h"
#include "ZVStreamTransfer.h"
#include "ZVTorrent.h"
#include "ZVTorrentPieceSource.h"
#include "ZVUtil.h"

namespace {

const char ZV_SERVER_NAME[] = "Zelvo/2.5.1.4";
const char ZV_DEFAULT_TYPE[] = "application/octet-stream";
const char ZV_DEFAULT_NAME[] = "zelvoData";
const char ZV_STREAM_PREFIX[] = "/stream/";
// "/stream/" and the 64 characters of a long id.
const size_t ZV_STREAM_ID_END = 72;
// The package counts as opened once the player has taken this much.
const uint64_t ZV_PACKAGE_OPEN_BYTES = 1000000;
const size_t ZV_MAX_SUBTYPE = 127;

const boost::regex ZV_RANGE_REGEX("bytes=(\\d*)-(\\d*)");

ZVStreamTransfer* transferStreams(ZVTorrent* torrent)
{
    return torrent;
}

bool tokenChar(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '!' || c == '#' ||
           c == '$' || c == '&' || c == '^' || c == '_' || c == '.' || c == '+' || c == '-';
}

// RFC 5987 attr-char: what goes unescaped in filename*.
bool attrChar(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '!' || c == '#' ||
           c == '$' || c == '&' || c == '+' || c == '-' || c == '.' || c == '^' || c == '_' || c == '`' ||
           c == '|' || c == '~';
}

bool controlByte(char c)
{
    const unsigned char u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
}

}  // namespace

// ---- Creation

boost::shared_ptr<ZVHttpTransferStream> ZVHttpStreamOut::create(
    int type, const std::string& path, const std::map<std::string, std::string>& params,
    const std::map<std::string, std::string>& headers, ZVNetCore& core,
    const boost::shared_ptr<ZVHttpStreamOutListener>& listener, const std::string& hash, const std::string& key,
    const ZVHttpStreamOutContext& context)
{
    if (type == ZV_STREAM_FLV)
        return ZVFlvHttpStreamOut::create(params, headers, core, listener, context);
    if (type != ZV_STREAM_FILE)
        return boost::shared_ptr<ZVHttpTransferStream>();
    try {
        boost::shared_ptr<ZVHttpStreamOut> s(new ZVHttpStreamOut(path, params, headers, core, listener, hash, key, context));
        s->start();
        return s;
    } catch (const ZVException& e) {
        ZVLOG_ERROR("%s", e.toStr().c_str());
    }
    return boost::shared_ptr<ZVHttpTransferStream>();
}

ZVHttpStreamOut::ZVHttpStreamOut(const std::string& path, const std::map<std::string, std::string>& params,
                                 const std::map<std::string, std::string>& headers, ZVNetCore& core,
                                 const boost::shared_ptr<ZVHttpStreamOutListener>& listener,
                                 const std::string& hash, const std::string& key,
                                 const ZVHttpStreamOutContext& context, bool honourRange)
    : m_path(path),
      m_params(params),
      m_headers(headers),
      m_lastByte(0),
      m_nextByte(0),
      m_core(core),
      m_listener(listener),
      m_context(context),
      m_torrent(nullptr),
      m_assigned(false),
      m_burst(true),
      m_diskLoadInProgress(false),
      m_packageOpenReported(false),
      m_looking(false),
      m_started(false),
      m_fileLength(0),
      m_queued(0),
      m_headOnly(false)
{
    if (!m_listener)
        ZV_THROW("bad request", ZV_FAILURE);
    m_headOnly = m_listener->headOnly();
    if (!m_context.streams)
        m_context.streams = &transferStreams;
    const boost::function<ZVStreamTransfer*(ZVTorrent*)> streams = m_context.streams;
    if (!m_context.pieces)
        m_context.pieces = [streams](ZVTorrent* torrent, ZVStreamEncrypter* encrypter) {
            return boost::shared_ptr<ZVMediaPieceSource>(
                boost::make_shared<ZVTorrentPieceSource>(*streams(torrent), encrypter));
        };
    // Core thread, like every other step of the stream.
    if (!m_context.packageOpened)
        m_context.packageOpened = [streams](ZVTorrent* torrent) { streams(torrent)->notifyStreamedPackageOpen(); };

    // A range that cannot be served as asked is ignored and the whole file
    // sent, as HTTP has it; so is any range under "If-Range": the stream
    // sends no validator, so the client's can never match.
    const std::string rangeText = ZVUtil_sdLookup(m_headers, "Range");
    if (honourRange && !rangeText.empty() && m_headers.find("If-Range") == m_headers.end()) {
        try {
            m_range = boost::make_shared<Range>(parseRange(rangeText));
            m_nextByte = m_range->first;
        } catch (const ZVResultException&) {
            ZVLOG_OBJ_DEBUG(this, "Range \"%s\" ignored", rangeText.c_str());
        }
    }

    // The transfer: from the hand-over, the parameter, or the path.
    std::string idText;
    const std::string torrentId = ZVUtil_sdLookup(m_params, "torrentId");
    if (!hash.empty()) {
        idText = hash;
    } else if (!torrentId.empty()) {
        idText = torrentId;
    } else if (m_path.size() >= ZV_STREAM_ID_END && m_path.compare(0, 8, ZV_STREAM_PREFIX) == 0) {
        const std::string::size_type slash = m_path.find('/', 8);
        if (slash == std::string::npos || slash == ZV_STREAM_ID_END) {
            idText = m_path.substr(8, 64);
            // The name is decoded already: decoding it again would turn a
            // "%25" that the player meant as "%" into an escape.
            if (slash == ZV_STREAM_ID_END && m_path.size() > ZV_STREAM_ID_END + 1)
                m_fileName = m_path.substr(ZV_STREAM_ID_END + 1);
        }
    }
    if (idText.empty() || !m_hash.fromHex(idText))
        ZV_THROW("bad request", ZV_FAILURE);

    std::string keyText = key.empty() ? ZVUtil_sdLookup(m_params, "key") : key;
    if (!keyText.empty()) {
        try {
            m_streamKey = ZVUtil_hexDecode(ZVUtil_decryptSKey(ZVUtil_hexDecode(keyText), m_hash));
        } catch (...) {
            // Whatever the key's text does to the decoders, it is only a bad key.
            ZV_THROW("problem with key", ZV_FAILURE);
        }
    }

}

void ZVHttpStreamOut::start()
{
    if (m_looking)
        return;
    m_looking = true;
    ZVLOG_OBJ_DEBUG(this, "stream for %s from byte %llu", m_hash.shortHex().c_str(),
                    (unsigned long long)m_nextByte);
    m_core.sched(boost::bind(&ZVHttpStreamOut::checkForTorrent, this, m_context.lookups), 0, this);
}

ZVHttpStreamOut::~ZVHttpStreamOut()
{
    ZVLOG_OBJ_DEBUG(this, "deleting ZVHttpStreamOut 0x%x", ZVLog_ptrId(this));
    // Only a stream that was given the transfer tells the owner it let go of
    // it: an expired transfer was never started on.
    if (m_looking)
        m_listener->onClosing(*this, m_assigned ? m_torrent : nullptr);
    if (m_pieces)
        m_pieces->cancelReads(this);
    m_pieces.reset();
    m_torrent = nullptr;
    m_core.unschedule(this, false);
    if (m_context.budget)
        m_context.budget->leave(this);
}

ZVHttpStreamOut::Range ZVHttpStreamOut::parseRange(const std::string& value)
{
    boost::smatch m;
    if (!boost::regex_search(value, m, ZV_RANGE_REGEX) || (m[1].length() == 0 && m[2].length() == 0))
        ZV_THROW("bad range", ZV_FAILURE);
    Range r;
    if (m[1].length() == 0) {
        r.suffix = true;
        // More than any file holds: the whole file.
        if (!ZVUtil_parseDecimal(m[2].str(), &r.suffixLength))
            r.suffixLength = UINT64_MAX;
        return r;
    }
    // The digits alone: only their count can make them fail.
    if (!ZVUtil_parseDecimal(m[1].str(), &r.first))
        r.first = UINT64_MAX;
    if (m[2].length() > 0) {
        uint64_t last = 0;
        if (!ZVUtil_parseDecimal(m[2].str(), &last) || last > static_cast<uint64_t>(INT64_MAX))
            return r;
        if (last < r.first)
            ZV_THROW("bad range", ZV_FAILURE);
        r.last = static_cast<int64_t>(last);
    }
    return r;
}

// ---- Finding the transfer

void ZVHttpStreamOut::checkForTorrent(unsigned lookupsLeft)
{
    boost::shared_ptr<ZVHttpStreamOutListener> l(m_listener);
    ZVTorrent* torrent = l->onTorrentLookup(m_hash);
    if (torrent && m_context.streams(torrent)->isLive()) {
        // Its pieces are no file with a length: the player has to come
        // over RTMP, and is told so rather than sent an empty file.
        respondError(400, "ZVHttpStreamOut: a live transfer streams over RTMP, not over HTTP");
        return;
    }
    if (torrent) {
        // A transfer whose storage is not open yet has no length to answer
        // with: it counts as not there yet.
        const boost::shared_ptr<ZVMediaPieceSource> probe = m_context.pieces(torrent, nullptr);
        const uint64_t length = probe ? probe->fileLength() : ZV_UNKNOWN_LENGTH;
        if (length != ZV_UNKNOWN_LENGTH) {
            m_torrent = torrent;
            m_fileLength = length;
            handleHandover();
            return;
        }
    }
    if (lookupsLeft > 1) {
        m_core.sched(boost::bind(&ZVHttpStreamOut::checkForTorrent, this, lookupsLeft - 1),
                     m_context.lookupIntervalMs, this);
        return;
    }
    respondError(404, "ZVHttpStreamOut: did not find matching torrent");
}

void ZVHttpStreamOut::respondError(unsigned status, const char* text)
{
    boost::shared_ptr<ZVHttpStreamOutListener> l(m_listener);
    l->onRespond(status, "text/plain", ZVUtil_makeVector(text));
}

void ZVHttpStreamOut::handleHandover()
{
    const int64_t lastPlay = m_context.streams(m_torrent)->getLastPlayTime();
    if (lastPlay > 0 && PR_Now() > lastPlay) {
        ZVLOG_OBJ_WARN(this, "torrent is expired, will not http stream");
        respondError(403, "ZVHttpStreamOut: Expired: can no longer stream");
        return;
    }
    // Assigned first: the owner's start of streaming asks the transfer
    // whether it is streamed, which looks for this stream's transfer, and
    // with none it would switch the in-order download off. A HEAD streams
    // nothing and leaves the download as it is.
    if (!m_headOnly) {
        m_assigned = true;
        m_listener->onAssignTorrent(this, m_torrent);
    }

    const uint64_t length = m_fileLength;
    if (m_range && m_range->suffix) {
        // The last n bytes; "bytes=-0" asks for none, which no file has.
        m_range->first = length - std::min(length, m_range->suffixLength);
        if (m_range->suffixLength == 0)
            m_range->first = length;
        m_nextByte = m_range->first;
    }
    if (refuseStart(length))
        return;
    m_lastByte = length;
    if (m_range && m_range->last != -1 && static_cast<uint64_t>(m_range->last) < length)
        m_lastByte = static_cast<uint64_t>(m_range->last) + 1;

    if (!checkKey())
        return;
    m_pieces = m_context.pieces(m_torrent, m_encrypter.get());
    if (!m_pieces) {
        respondError(404, "ZVHttpStreamOut: did not find matching torrent");
        return;
    }
    if (readyToAnswer())
        beginAnswer();
}

void ZVHttpStreamOut::beginAnswer()
{
    sendResponseBeginning(m_range ? 206 : 200);
    if (m_headOnly) {
        // Complete once the head has gone.
        m_nextByte = m_lastByte;
        return;
    }
    m_pieces->setSequentialStart(m_nextByte, m_burst);
    m_burst = false;
    loadData();
}

bool ZVHttpStreamOut::refuseStart(uint64_t length)
{
    // A range has to start inside the file; at its end there is nothing to
    // give, and an empty file has no byte for a range at all.
    if (m_range && m_range->first >= length) {
        respondUnsatisfiable(length);
        return true;
    }
    return false;
}

bool ZVHttpStreamOut::checkKey()
{
    const ZVStreamTransfer& transfer = *m_context.streams(m_torrent);
    if (!transfer.getStorageFlag())
        return true;
    if (!m_streamKey.empty()) {
        const std::vector<char> start = transfer.getEncStart();
        // The cipher reads exactly this many bytes of each: a shorter key
        // from the URL must not make it read past the end.
        if (m_streamKey.size() != ZVStreamEncrypter::KEY_SIZE || start.size() != ZVStreamEncrypter::START_SIZE) {
            respondError(403, "Bad encryption key in URL");
            return false;
        }
        m_encrypter = boost::make_shared<ZVStreamEncrypter>(&m_streamKey[0], &start[0]);
        if (transfer.checkKey(m_encrypter.get()) != ZV_OK) {
            m_encrypter.reset();
            respondError(403, "Bad encryption key in URL");
            return false;
        }
        return true;
    }
    if (transfer.checkKey(nullptr) != ZV_OK) {
        respondError(403, "Bad encryption key in zelvo file");
        return false;
    }
    return true;
}

// ---- The answer's head

std::string ZVHttpStreamOut::safeContentType(const std::string& mimeType)
{
    // Only media types a player plays: text/html (or SVG) would run the
    // sender's script on the local server's origin, which the REST API
    // trusts. A bare type/subtype token also keeps CR LF out of the head.
    static const char* const families[] = {"video/", "audio/", "image/"};
    for (const char* family : families) {
        const size_t n = std::char_traits<char>::length(family);
        if (mimeType.compare(0, n, family) != 0)
            continue;
        const std::string subtype = mimeType.substr(n);
        if (subtype.empty() || subtype.size() > ZV_MAX_SUBTYPE ||
            !std::all_of(subtype.begin(), subtype.end(), tokenChar))
            break;
        std::string lower(subtype);
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        if (lower.find("svg") != std::string::npos)
            break;
        return mimeType;
    }
    return ZV_DEFAULT_TYPE;
}

std::string ZVHttpStreamOut::dispositionFor(const std::string& name)
{
    // A quoted ASCII name for every client and the exact UTF-8 name for
    // those that read filename*; neither can carry a line end, a quote or a
    // path separator.
    std::string plain;
    std::string exact;
    static const char hex[] = "0123456789ABCDEF";
    for (char c : name) {
        const bool unsafe = controlByte(c) || c == '"' || c == '\\' || c == '/';
        plain += unsafe ? '_' : c;
        if (unsafe) {
            exact += '_';
        } else if (attrChar(c)) {
            exact += c;
        } else {
            const unsigned char u = static_cast<unsigned char>(c);
            exact += '%';
            exact += hex[u >> 4];
            exact += hex[u & 0xF];
        }
    }
    plain = ZVUtil_makeSafeFileName(plain);
    if (plain.empty()) {
        plain = ZV_DEFAULT_NAME;
        exact = ZV_DEFAULT_NAME;
    }
    return "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" + exact;
}

std::vector<char> ZVHttpStreamOut::makeBodyStart()
{
    return std::vector<char>();
}

void ZVHttpStreamOut::makeHeaders(std::map<std::string, std::string>& headers)
{
    headers["Content-Type"] = safeContentType(ZVUtil_sdLookup(m_params, "mimeType"));
    headers["Accept-Ranges"] = "bytes";
    headers["Connection"] = connectionField();
    headers["X-Content-Type-Options"] = "nosniff";
    const std::string disposition = ZVUtil_sdLookup(m_params, "disposition");
    if (!disposition.empty() && disposition != "0")
        headers["Content-Disposition"] = dispositionFor(disposition == "1" ? m_fileName : disposition);
    if (m_range) {
        headers["Content-Range"] = "bytes " + std::to_string(m_range->first) + "-" + std::to_string(m_lastByte - 1) +
                                   "/" + std::to_string(m_fileLength);
        headers["Content-Length"] = std::to_string(m_lastByte - m_range->first);
    } else {
        headers["Content-Length"] = std::to_string(m_lastByte);
    }
}

void ZVHttpStreamOut::sendResponseBeginning(unsigned status)
{
    boost::shared_ptr<ZVHttpStreamOutListener> l(m_listener);
    l->onPut(ZVHttpUtil_formatStatusLine(status));
    std::map<std::string, std::string> headers;
    headers["Date"] = ZVUtil_generateDateString();
    headers["Server"] = ZV_SERVER_NAME;
    makeHeaders(headers);
    l->onPut(ZVHttpUtil_formatHeaders(headers));
    l->onPutFlush("\r\n");
    const std::vector<char> bodyStart = m_headOnly ? std::vector<char>() : makeBodyStart();
    if (!bodyStart.empty())
        l->onPutFlush(bodyStart);
    m_started = true;
    // Reads may start at once: the head is ahead of their bytes in the queue.
    m_diskLoadInProgress = false;
}

const char* ZVHttpStreamOut::connectionField() const
{
    return m_listener->keepsConnection() ? "keep-alive" : "close";
}

void ZVHttpStreamOut::respondUnsatisfiable(uint64_t length)
{
    static const char text[] = "Start of byte range was greater than the length of the file";
    boost::shared_ptr<ZVHttpStreamOutListener> l(m_listener);
    l->onPut(ZVHttpUtil_formatStatusLine(416));
    std::map<std::string, std::string> headers;
    headers["Cache-Control"] = "max-age=0";
    headers["Connection"] = connectionField();
    headers["Content-Type"] = "text/plain";
    headers["Content-Range"] = "bytes */" + std::to_string(length);
    headers["Content-Length"] = std::to_string(sizeof(text) - 1);
    headers["Date"] = ZVUtil_generateDateString();
    headers["Server"] = ZV_SERVER_NAME;
    headers["X-Content-Type-Options"] = "nosniff";
    l->onPut(ZVHttpUtil_formatHeaders(headers));
    if (m_headOnly) {
        l->onPutFlush("\r\n");
    } else {
        l->onPut(ZVUtil_makeVector("\r\n"));
        l->onPutFlush(text);
    }
    // Nothing more to send: the request ends when this has gone.
    m_nextByte = m_lastByte = 0;
    m_started = true;
    m_diskLoadInProgress = true;
}

// ---- Reading and sending

void ZVHttpStreamOut::notifyPieceSaved(unsigned int piece)
{
    ZVLOG_OBJ_DEBUG(this, "piece %u saved", piece);
    loadData();
}

void ZVHttpStreamOut::loadData()
{
    if (m_diskLoadInProgress || !m_pieces || m_nextByte >= m_lastByte || m_queued > m_context.readAheadBytes)
        return;
    const uint32_t piece = m_pieces->pieceForOffset(m_nextByte);
    if (piece == ZV_NO_PIECE)
        return;
    if (!m_pieces->hasPiece(piece)) {
        // The piece-saved notice brings us back. Meanwhile the in-order
        // download goes where this reader waits: a player that read the
        // end of the file on another connection (an MP4 whose movie box is
        // last) left it pointed there.
        m_pieces->setSequentialStart(m_nextByte, false);
        return;
    }
    const uint64_t pieceStart = m_pieces->pieceOffset(piece);
    const uint64_t pieceEnd = pieceStart + m_pieces->pieceLength(piece);
    const uint64_t end = std::min(pieceEnd, m_lastByte);
    if (m_nextByte < pieceStart || end <= m_nextByte)
        return;  // a layout that does not hold the byte; nothing can be read
    // Only the part of the piece that the answer needs: a ranged request
    // for a megabyte of a 4 MiB piece reads that megabyte.
    const uint32_t begin = static_cast<uint32_t>(m_nextByte - pieceStart);
    uint32_t length = static_cast<uint32_t>(end - m_nextByte);
    if (m_pieces->readsAcrossPieces()) {
        // And the held pieces right after it, as far as the answer goes.
        for (uint32_t next = piece + 1; m_nextByte + length < m_lastByte; ++next) {
            const uint64_t at = m_nextByte + length;
            if (!m_pieces->hasPiece(next) || m_pieces->pieceOffset(next) != at)
                break;
            const uint64_t more = std::min<uint64_t>(m_pieces->pieceLength(next), m_lastByte - at);
            if (more == 0 || length + more > m_context.readSpanBytes)
                break;
            length += static_cast<uint32_t>(more);
        }
    }
    if (m_context.budget && !m_budgeted) {
        // Once the body starts: what this stream may hold from now on.
        m_budgeted = true;
        const uint64_t hold = m_context.readAheadBytes + std::max<uint64_t>(m_context.readSpanBytes, pieceEnd - pieceStart);
        m_context.budget->admit(this, hold, m_core, boost::bind(&ZVHttpStreamOut::closeForBudget, this));
    }
    m_diskLoadInProgress = true;
    m_pieces->read(piece, begin, length, this,
                   boost::bind(&ZVHttpStreamOut::onReadCompleted, this, m_nextByte, length, boost::placeholders::_1,
                               boost::placeholders::_2));
}

void ZVHttpStreamOut::onReadCompleted(uint64_t offset, uint32_t length, ZVResult result,
                                      const boost::shared_ptr<ZVBuf>& buf)
{
    // A disk thread (or inside read when it fails at once): the stream is
    // touched on its core only. The destructor cancels reads, then removes
    // what was posted under its address.
    m_core.sched(boost::bind(&ZVHttpStreamOut::localSendData, this, offset, length, result, buf), 0, this);
}

void ZVHttpStreamOut::localSendData(uint64_t offset, uint32_t length, ZVResult result, boost::shared_ptr<ZVBuf> buf)
{
    if (result != ZV_OK || !buf || buf->length != length || offset != m_nextByte) {
        ZVLOG_OBJ_ERROR(this, "HTTP server read failed");
        // The head promised more bytes than can come: closing tells the
        // player now instead of leaving it waiting.
        boost::shared_ptr<ZVHttpStreamOutListener> l(m_listener);
        l->onAbort();
        return;
    }
    m_nextByte += length;
    m_diskLoadInProgress = false;
    boost::shared_ptr<ZVHttpStreamOutListener> l(m_listener);
    l->onPutFlush(buf);
    // Counted until the next write completion tells the real figure.
    m_queued += length;
    loadData();
}

void ZVHttpStreamOut::closeForBudget()
{
    ZVLOG_OBJ_WARN(this, "closing a stream whose player has taken nothing for the longest time");
    boost::shared_ptr<ZVHttpStreamOutListener> l(m_listener);
    l->onAbort();
}

bool ZVHttpStreamOut::onBytesSent(unsigned int queued)
{
    if (!m_started)
        return false;
    m_queued = queued;
    if (m_context.budget)
        m_context.budget->progress(this);
    if (!m_packageOpenReported && m_nextByte >= queued && m_nextByte - queued > ZV_PACKAGE_OPEN_BYTES) {
        m_packageOpenReported = true;
        if (m_assigned)
            m_context.packageOpened(m_torrent);
    }
    if (m_nextByte >= m_lastByte)
        return queued == 0;
    loadData();
    return false;
}
