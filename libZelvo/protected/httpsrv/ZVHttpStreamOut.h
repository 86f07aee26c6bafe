#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVHttpTransferStream.h"
#include "ZVResult.h"
#include "ZVTorrentHash.h"

class ZVBuf;
class ZVHttpStreamBudget;
class ZVHttpStreamOutListener;
class ZVMediaPieceSource;
class ZVNetCore;
class ZVStreamEncrypter;
class ZVStreamTransfer;
class ZVTorrent;

// What a transfer stream needs of the engine besides its request: the
// transfer's streams view (expiry and key checks, the same view the RTMP
// side plays through) and its pieces, plus the timings tests shorten.
struct ZVHttpStreamOutContext {
    typedef boost::function<boost::shared_ptr<ZVMediaPieceSource>(ZVTorrent*, ZVStreamEncrypter*)> PieceSourceMaker;

    // The streams view of the transfer the lookup found. Empty: the
    // transfer itself.
    boost::function<ZVStreamTransfer*(ZVTorrent*)> streams;
    // The found transfer's pieces, deciphered with the encrypter (null: the
    // transfer's own cipher), which the stream owns and keeps alive longer
    // than the source. Empty: ZVTorrentPieceSource over the streams view.
    PieceSourceMaker pieces;
    // The player has taken more than a megabyte: the package is in use.
    // Empty: the streams view's notifyStreamedPackageOpen.
    boost::function<void(ZVTorrent*)> packageOpened;
    // The transfer is looked for `lookups` times, `lookupIntervalMs` apart.
    unsigned lookupIntervalMs = 2000;
    unsigned lookups = 31;
    // The next read starts while at most this much waits in the write
    // queue, so the disk read of one piece overlaps the sending of those
    // before; a stream holds at most this plus one read. 0: a read starts
    // only once the queue is empty.
    uint64_t readAheadBytes = 1024 * 1024;
    // Where the source reads across pieces, one read takes the pieces that
    // follow while they are there, up to this many bytes: a disk-thread
    // round trip per small piece costs more than its copy.
    uint32_t readSpanBytes = 1024 * 1024;
    // What all streams of the server may hold together (empty: no bound).
    boost::shared_ptr<ZVHttpStreamBudget> budget;
};

// The answer that serves a transfer's first file to a local player while
// the transfer downloads: finds the transfer (waiting for it to appear),
// checks expiry, range and stream key, sends 200 or 206 and then the file
// piece by piece (or a run of held pieces at once), one disk read at a time. The next read starts while the
// bytes before are still being sent, as long as little enough waits in the
// connection's write queue: disk and socket work side by side, and a client
// that stops reading stops the reads.
//
// Owned by its request. The constructor runs on the thread that starts the
// stream; every later step runs on the given net core, except that disk
// read completions arrive on a disk thread and are posted back, tagged with
// the stream.
class ZVHttpStreamOut : public ZVHttpTransferStream, private boost::noncopyable {
public:
    // A parsed "Range" header: the first range of "bytes=first-[last]", or
    // of "bytes=-n", the last n bytes (suffix), which the file's length
    // turns into first and last.
    struct Range {
        uint64_t first = 0;
        int64_t last = -1;  // -1: to the end of the file
        bool suffix = false;
        uint64_t suffixLength = 0;
    };

    // The streams the engine's owner hands a request (ZVHttpStreamServices::
    // createStream): a kind of ZVHttpTransferStream::StreamType; null, after
    // logging, when the request names no usable transfer, range, position or
    // key.
    static boost::shared_ptr<ZVHttpTransferStream> create(int type, const std::string& path,
                                                          const std::map<std::string, std::string>& params,
                                                          const std::map<std::string, std::string>& headers,
                                                          ZVNetCore& core,
                                                          const boost::shared_ptr<ZVHttpStreamOutListener>& listener,
                                                          const std::string& hash, const std::string& key,
                                                          const ZVHttpStreamOutContext& context);

    // The path is percent-decoded already (as the request parser and the URL
    // parser give it). hash and key come from a deferred hand-over, else
    // empty. Throws ZVResultException (ZV_FAILURE): "bad request", "bad
    // range", "problem with key". Without honourRange a "Range" header is
    // not read at all. Nothing happens until start().
    ZVHttpStreamOut(const std::string& path, const std::map<std::string, std::string>& params,
                    const std::map<std::string, std::string>& headers, ZVNetCore& core,
                    const boost::shared_ptr<ZVHttpStreamOutListener>& listener, const std::string& hash,
                    const std::string& key, const ZVHttpStreamOutContext& context, bool honourRange = true);
    ~ZVHttpStreamOut() override;

    // Begins looking for the transfer (create does it): only once the
    // object is whole, so that no step of it runs on a half-made stream.
    void start();

    bool onBytesSent(unsigned int queued) override;
    void notifyPieceSaved(unsigned int piece) override;
    ZVTorrent* getTorrent() const override { return m_assigned ? m_torrent : nullptr; }

    // "bytes=first-[last]" or "bytes=-n"; throws "bad range" for a value
    // that names no such range (another unit, last before first), which the
    // stream then ignores. A first too large for a number starts past any
    // file; a last too large runs to the end.
    static Range parseRange(const std::string& value);
    // The "Content-Type" and "Content-Disposition" values the parameters
    // ask for, made safe to send (see the .cpp).
    static std::string safeContentType(const std::string& mimeType);
    static std::string dispositionFor(const std::string& name);

    // The name from a "/stream/<id>/<name>" path; empty without one.
    const std::string& fileName() const { return m_fileName; }
    const ZVTorrentHash& hash() const { return m_hash; }
    const std::vector<char>& streamKey() const { return m_streamKey; }

protected:
    // Sent right after the head; empty here.
    virtual std::vector<char> makeBodyStart();
    // This answer's own header fields.
    virtual void makeHeaders(std::map<std::string, std::string>& headers);
    // Status line, fields, empty line, body start.
    virtual void sendResponseBeginning(unsigned status);
    // Where the data starts when the request's range or position leaves the
    // file: true when the stream answered 416 (and is then gone).
    virtual bool refuseStart(uint64_t length);
    // Whether the head can go now, once the transfer is found and checked;
    // one that answers false calls beginAnswer() when it can.
    virtual bool readyToAnswer() { return true; }
    // The head, then the data.
    void beginAnswer();
    // The transfer's pieces, from the hand-over on; the stream's net core.
    ZVMediaPieceSource* pieces() const { return m_pieces.get(); }
    ZVNetCore& netCore() const { return m_core; }

    const std::map<std::string, std::string>& params() const { return m_params; }
    // The answer's own 416, with the length in "Content-Range" as players
    // need it; the stream ends once it has been sent.
    void respondUnsatisfiable(uint64_t length);
    uint64_t fileLength() const { return m_fileLength; }
    // "keep-alive" when the connection stays open after this answer.
    const char* connectionField() const;

    std::string m_path;
    std::map<std::string, std::string> m_params;
    std::map<std::string, std::string> m_headers;
    uint64_t m_lastByte;
    uint64_t m_nextByte;
    boost::shared_ptr<Range> m_range;

private:
    void checkForTorrent(unsigned lookupsLeft);
    void handleHandover();
    // Answers with an error; the request releases the stream inside.
    void respondError(unsigned status, const char* text);
    bool checkKey();
    void loadData();
    // Another stream needed the room this one holds.
    void closeForBudget();
    // Disk thread.
    void onReadCompleted(uint64_t offset, uint32_t length, ZVResult result, const boost::shared_ptr<ZVBuf>& buf);
    void localSendData(uint64_t offset, uint32_t length, ZVResult result, boost::shared_ptr<ZVBuf> buf);

    ZVNetCore& m_core;
    boost::shared_ptr<ZVHttpStreamOutListener> m_listener;
    ZVHttpStreamOutContext m_context;
    ZVTorrentHash m_hash;
    ZVTorrent* m_torrent;
    bool m_assigned;
    bool m_burst;
    bool m_diskLoadInProgress;
    bool m_packageOpenReported;
    bool m_looking;  // start() has run
    bool m_started;  // a head (or the 416) has been queued
    uint64_t m_fileLength;
    // Bytes in the connection's write queue: the last write completion's
    // figure plus what was queued since.
    uint64_t m_queued;
    bool m_budgeted = false;
    bool m_headOnly;  // a HEAD: the head alone, and no transfer is streamed
    std::vector<char> m_streamKey;
    std::string m_fileName;
    // Declared before the source, which borrows it.
    boost::shared_ptr<ZVStreamEncrypter> m_encrypter;
    boost::shared_ptr<ZVMediaPieceSource> m_pieces;
};
