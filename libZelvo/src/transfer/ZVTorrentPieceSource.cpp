/*
 * Lets a media reader see a transfer as a file made of pieces. Questions about lengths, offsets
 * and stored pieces go to the storage, which is fetched anew on each call because there may be
 * none. Reads are different: they are handed to the storage manager as operations and answered
 * later through a callback. The tag given with a read is what cancelReads() uses to withdraw it.
 */
#include "ZVTorrentPieceSource.h"

#include <boost/bind/bind.hpp>

#include "ZVBlock.h"
#include "ZVFileDesc.h"
#include "ZVFileLayout.h"
#include "ZVStorage.h"
#include "ZVStorageManager.h"
#include "ZVStorageReadOp.h"
#include "ZVStoredTransfer.h"
#include "ZVTorrent.h"

namespace {

// Runs on a disk thread; hands on what the op read.
void forwardRead(ZVMediaPieceSource::ReadDone const& done, boost::shared_ptr<ZVStorageReadOp> const&,
                 boost::shared_ptr<ZVBuf> const& buf, ZVResult result)
{
    // A failed read passes on an empty pointer, so the receiver cannot take a partly filled buffer
    // for data.
    done(result, result == ZV_OK ? buf : boost::shared_ptr<ZVBuf>());
}

}  // namespace

ZVTorrentPieceSource::ZVTorrentPieceSource(ZVStoredTransfer& torrent, ZVStreamEncrypter* encrypter)
    : m_torrent(torrent), m_encrypter(encrypter)
{
}

ZVTorrentPieceSource::ZVTorrentPieceSource(ZVTorrent& torrent, ZVStreamEncrypter* encrypter)
    : ZVTorrentPieceSource(static_cast<ZVStoredTransfer&>(torrent), encrypter)
{
}

uint64_t ZVTorrentPieceSource::fileLength()
{
    ZVStorage* storage = m_torrent.getStorage();
    if (!storage)
        return ZV_UNKNOWN_LENGTH;
    ZVFileLayout& layout = storage->getLayout();
    // When the layout lists files, the length is that of the first one alone, not of the whole
    // transfer. The total size is used only when no file is listed.
    if (layout.fileCount() > 0)
        return layout.fileDesc(0).m_length;
    return layout.totalSize();
}

uint32_t ZVTorrentPieceSource::pieceForOffset(uint64_t offset)
{
    ZVStorage* storage = m_torrent.getStorage();
    // Without storage each query has its own value for "not known": ZV_NO_PIECE here,
    // ZV_UNKNOWN_LENGTH for offsets and the file length, and 0 for a piece's length.
    return storage ? storage->getLayout().pieceForOffset(offset) : ZV_NO_PIECE;
}

uint64_t ZVTorrentPieceSource::pieceOffset(uint32_t piece)
{
    ZVStorage* storage = m_torrent.getStorage();
    return storage ? storage->getLayout().pieceOffset(piece) : ZV_UNKNOWN_LENGTH;
}

uint32_t ZVTorrentPieceSource::pieceLength(uint32_t piece)
{
    ZVStorage* storage = m_torrent.getStorage();
    return storage ? storage->getPieceLen(piece) : 0;
}

bool ZVTorrentPieceSource::hasPiece(uint32_t piece)
{
    ZVStorage* storage = m_torrent.getStorage();
    return storage && storage->hasPiece(piece);
}

void ZVTorrentPieceSource::setSequentialStart(uint64_t offset, bool burst)
{
    m_torrent.setSequentialStart(offset, burst);
}

void ZVTorrentPieceSource::read(uint32_t piece, uint32_t begin, uint32_t length, void* tag,
                                ReadDone const& done)
{
    ZVStorage* storage = m_torrent.getStorage();
    ZVStorageManager* manager = m_torrent.getStorageManager();
    if (!storage || !manager) {
        // This failure is reported before read() returns and on the caller's own thread, so the
        // caller must be ready for done to run inside the call.
        done(ZV_FAILURE, boost::shared_ptr<ZVBuf>());
        return;
    }
    // bind stores its own copy of done, so the reference passed in need not outlive this call.
    boost::shared_ptr<ZVStorageOp> op(new ZVStorageReadOp(
        *manager, *storage, ZVBlock(piece, begin, length), 0, tag,
        boost::bind(&forwardRead, done, boost::placeholders::_1, boost::placeholders::_2,
                    boost::placeholders::_3),
        true, m_encrypter));
    manager->Dispatch(op);
}

void ZVTorrentPieceSource::cancelReads(void* tag)
{
    ZVStorageManager* manager = m_torrent.getStorageManager();
    if (manager)
        manager->kill(tag);
}
