// What one peer tells the download side, in any order and with any values:
// haves, bit fields, have-all, chokes, unchokes and blocks (the right bytes,
// wrong bytes, or places no piece has) reach the download of a small
// transfer whose storage runs on a core of its own. Nothing may crash or
// stall; the peer never holds a piece the transfer lacks, and every request
// the download keeps lies inside its piece.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include <openssl/sha.h>

#include <boost/filesystem.hpp>
#include <boost/scoped_ptr.hpp>

#include "ZVBlock.h"
#include "ZVConnMan.h"
#include "ZVDownload.h"
#include "ZVDownloader.h"
#include "ZVMetaInfo.h"
#include "ZVMetaInfoChecker.h"
#include "ZVFileLayout.h"
#include "ZVNetCore.h"
#include "ZVPeerConn.h"
#include "ZVPieceManager.h"
#include "ZVStorage.h"
#include "ZVStorageListener.h"
#include "ZVStorageManager.h"
#include "ZVTorrent.h"
#include "ZVUploadListener.h"
#include "ZVFakePeerConn.h"

namespace fs = boost::filesystem;

namespace {

const unsigned int FUZZ_PIECE = 32768;
const unsigned int FUZZ_PIECES = 6;
const unsigned int FUZZ_LAST = 5000;  // the short last piece
const unsigned long long FUZZ_TOTAL = static_cast<unsigned long long>(FUZZ_PIECES - 1) * FUZZ_PIECE + FUZZ_LAST;

class FuzzUploadListener : public ZVUploadListener {
public:
    void onBlockSent(unsigned int) override {}
    void onIoError() override {}
};

// Finished pieces go to the downloader, as the transfer forwards them.
class FuzzStorageListener : public ZVStorageListener {
public:
    void onPieceDone(ZVResult result, unsigned int piece) override
    {
        if (result == ZV_OK && m_downloader != nullptr)
            m_downloader->pieceCompleted(piece);
    }
    ZVDownloader* m_downloader = nullptr;
};

std::string fuzzContent()
{
    std::string s(static_cast<size_t>(FUZZ_TOTAL), '\0');
    unsigned int x = 2463534242u;
    for (char& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

// The transfer is built from an ordinary .torrent of the content, as the
// engine builds one, but never initialized: only its layout is used.
struct FuzzWorld {
    FuzzWorld()
        : content(fuzzContent()),
          core(ZVNetCore::create(nullptr, boost::shared_ptr<ZVNetCoreListener>())),
          base(fs::temp_directory_path() / ("zv-download-fuzz-" + std::to_string(::getpid())))
    {
        fs::create_directories(base / "dest");
        std::string hashes;
        for (unsigned long long off = 0; off < FUZZ_TOTAL; off += FUZZ_PIECE) {
            unsigned char d[SHA_DIGEST_LENGTH];
            const size_t len = static_cast<size_t>(std::min<unsigned long long>(FUZZ_PIECE, FUZZ_TOTAL - off));
            SHA1(reinterpret_cast<const unsigned char*>(content.data() + off), len, d);
            hashes.append(reinterpret_cast<const char*>(d), SHA_DIGEST_LENGTH);
        }
        const std::string torrentFile =
            "d8:announce27:http://127.0.0.1:1/announce4:infod6:lengthi" + std::to_string(FUZZ_TOTAL) +
            "e4:name8:fuzz.bin12:piece lengthi" + std::to_string(FUZZ_PIECE) + "e6:pieces" +
            std::to_string(hashes.size()) + ":" + hashes + "ee";
        std::ofstream((base / "t.torrent").string().c_str(), std::ios::binary) << torrentFile;
        ZVTorrent* t = nullptr;
        ZVTorrentParams params;
        params.storageManager = &manager;
        params.destDir = fs::wpath((base / "dest").wstring());
        params.packageFile = fs::wpath((base / "t.torrent").wstring());
        if (ZVTorrent::createMetaInfo(params, nullptr, &t) != ZV_OK ||
            t == nullptr || t->getLayout() == nullptr)
            std::abort();
        torrent.reset(t);
        boost::shared_ptr<ZVMetaInfo> meta;
        if (ZVMetaInfo::createFromFile((base / "t.torrent").wstring(), &meta) != ZV_OK)
            std::abort();
        checker.reset(new ZVMetaInfoChecker(*meta));
    }
    std::string content;
    boost::shared_ptr<ZVPieceChecker> checker;
    ZVStorageManager manager;
    boost::scoped_ptr<ZVNetCore> core;
    fs::path base;
    std::unique_ptr<ZVTorrent> torrent;
};

FuzzWorld& world()
{
    static FuzzWorld* w = new FuzzWorld();  // left to the process's end, with its threads
    return *w;
}

uint32_t readU32(const uint8_t*& p, const uint8_t* end)
{
    uint32_t v = 0;
    for (int i = 0; i < 4 && p < end; ++i)
        v = (v << 8) | *p++;
    return v;
}

// One input's session, all on the core thread.
void runSession(FuzzWorld& w, const uint8_t* p, const uint8_t* end)
{
    boost::system::error_code ec;
    fs::remove_all(w.base / "dest", ec);
    fs::remove_all(w.base / "fr", ec);
    fs::create_directories(w.base / "dest");
    fs::create_directories(w.base / "fr");
    ZVFileLayout& layout = *w.torrent->getLayout();
    ZVTorrent& torrent = *w.torrent;
    boost::shared_ptr<FuzzStorageListener> storageListener(new FuzzStorageListener());
    boost::shared_ptr<ZVStorageListener> sl = storageListener;
    bool abort = false;
    ZVStorage storage(*w.core, layout, w.checker, w.manager, fs::wpath((w.base / "fr").wstring()), false, false,
                      &abort, sl, nullptr, false);
    storage.setDurableWrites(false);
    ZVConnMan connMan(&torrent, boost::shared_ptr<ZVUploadListener>(new FuzzUploadListener()));
    ZVDownloader downloader(storage, connMan, boost::shared_ptr<ZVDownloadListener>(), 0, torrent);
    storageListener->m_downloader = &downloader;
    // The peer's side of the link: takes every request, sends nothing.
    zvtest::FakePeerConn conn(&connMan, "10.1.2.3:6881");
    {
        ZVDownload download(conn, downloader);
        downloader.newConnection(0x0A010203, &download);
        bool open = true;
        while (open && p < end) {
            const uint8_t op = *p++;
            ZVResult r = ZV_OK;
            switch (op % 7) {
            case 0:
                r = download.gotHave(readU32(p, end));
                break;
            case 1: {
                const size_t n = p < end ? *p++ : 0;
                const size_t take = std::min<size_t>(n, static_cast<size_t>(end - p));
                r = download.gotBitField(reinterpret_cast<const char*>(p), static_cast<unsigned int>(take));
                p += take;
                break;
            }
            case 2:
                r = download.gotHaveAll();
                break;
            case 3:
                download.gotChoke();
                break;
            case 4:
                download.gotUnchoke();
                break;
            case 5:
            case 6: {
                // A block by piece, offset and length; op 5 sends the right
                // bytes where the content has them, op 6 flips one.
                const uint32_t piece = p < end ? *p++ % (FUZZ_PIECES + 2) : 0;
                const uint32_t begin = readU32(p, end) % (FUZZ_PIECE + 1);
                const uint32_t length = readU32(p, end) % (2 * 16384 + 1);
                std::string bytes(length, '\x5a');
                const unsigned long long at = static_cast<unsigned long long>(piece) * FUZZ_PIECE + begin;
                for (uint32_t i = 0; i < length && at + i < FUZZ_TOTAL; ++i)
                    bytes[i] = w.content[static_cast<size_t>(at + i)];
                if (op % 7 == 6 && length > 0)
                    bytes[length / 2] ^= 1;
                r = download.gotBlock(ZVBlock(piece, begin, length), bytes.data(), length, ZVPeerType::none);
                break;
            }
            }
            // A refused message ends the connection, as the wire does.
            open = r == ZV_OK;
            for (unsigned int i = FUZZ_PIECES; i < download.getHave().size(); ++i)
                if (download.has(i))
                    std::abort();
            for (const boost::shared_ptr<ZVRequest>& q : download.getRequests()) {
                const ZVBlock* b = dynamic_cast<const ZVBlock*>(q.get());
                if (b != nullptr && (b->m_piece >= FUZZ_PIECES ||
                                     static_cast<unsigned long long>(b->m_begin) + b->m_length >
                                         layout.pieceLen(b->m_piece)))
                    std::abort();
            }
        }
        download.disconnected();
    }
    storageListener->m_downloader = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzWorld& w = world();
    w.core->schedBlock([&] { runSession(w, data, data + size); }, false);
    // Write completions posted meanwhile find their storage gone: its
    // destructor removed them.
    return 0;
}
