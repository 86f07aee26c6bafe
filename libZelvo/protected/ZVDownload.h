#pragma once

#include <cstdint>

#include <boost/noncopyable.hpp>

#include "ZVBitField.h"
#include "ZVResult.h"

class ZVDownloader;
class ZVStorage;

// The fetching half of one peer connection: what the peer has, and whether
// it chokes us. Core thread only.
class ZVDownload : private boost::noncopyable {
public:
    // storage may be null (a transfer without one yet): the peer's pieces
    // are still counted, and no side is ever a seed.
    ZVDownload(ZVDownloader* downloader, ZVStorage* storage, unsigned int numPieces);

    void gotChoke() { m_choked = true; }
    void gotUnchoke() { m_choked = false; }
    // ZV_ERR_PEER_IS_SEED when the peer and we both hold every piece, so
    // the link serves nobody; ZV_FAILURE for an index outside the transfer.
    ZVResult gotHave(unsigned int index);
    ZVResult gotBitField(const char* bytes, unsigned int length);
    void setPreferredBlockSize(unsigned int size) { m_preferredBlockSize = size; }
    void onBodyBytes(unsigned long) {}
    void disconnected() {}
    void startNewRequests() {}

    bool amInterested() const { return m_interested; }
    bool amChoked() const { return m_choked; }
    unsigned int getNumHave() const { return m_have.m_setCount; }
    bool isSeed() const { return m_numPieces > 0 && m_have.m_setCount >= m_numPieces; }
    unsigned int getRate() const { return 0; }
    unsigned int getPreferredBlockSize() const { return m_preferredBlockSize; }
    const ZVBitField& getHave() const { return m_have; }

private:
    ZVResult seedCheck();

    ZVDownloader* m_downloader;
    ZVStorage* m_storage;
    unsigned int m_numPieces;
    ZVBitField m_have;
    bool m_choked;
    bool m_interested;
    unsigned int m_preferredBlockSize;
};
