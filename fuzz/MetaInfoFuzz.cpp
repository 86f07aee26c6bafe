// Package file reader on arbitrary bytes: it refuses or yields an object whose
// files stay inside the destination and whose offsets add up, and which
// encodes and reads back with the same info hash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ZVLog.h"
#include "ZVMetaInfo.h"
#include "ZVMetaInfoLayout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = (ZVLog_logLevels(false, false, false, false), ZVLog_logToStdout(false), true);
    (void)quiet;
    if (size > 0xFFFFFFFFu)
        return 0;
    boost::shared_ptr<ZVMetaInfo> mi;
    if (ZVMetaInfo::createFromBuf(reinterpret_cast<const char*>(data), static_cast<unsigned int>(size), 7, &mi) != ZV_OK)
        return 0;
    if (!mi || !mi->m_rawInfo || mi->m_info.m_length == 0)
        abort();
    unsigned long long offset = 0;
    for (const boost::shared_ptr<ZVFileDesc>& f : mi->m_info.m_files) {
        if (f->m_offset != offset || f->m_length == 0)
            abort();
        for (const boost::filesystem::wpath& c : f->m_path)
            if (c.wstring() == L".." || c.wstring() == L"." || c.wstring() == L"/" || c.empty())
                abort();
        offset += f->m_length;
    }
    ZVMetaInfoLayout layout(*mi, boost::filesystem::wpath(L"/dest"));
    if (layout.knownPieceCount() * 20ULL > mi->m_info.m_pieces.length)
        abort();
    layout.filesInPiece(layout.knownPieceCount() - 1);
    ZVBuf out;
    mi->bencode(&out);
    boost::shared_ptr<ZVMetaInfo> again;
    if (ZVMetaInfo::createFromBuf(out.data, out.length, 7, &again) != ZV_OK || again->m_info.m_infoHash != mi->m_info.m_infoHash)
        abort();
    mi->checkKey(nullptr);
    return 0;
}
