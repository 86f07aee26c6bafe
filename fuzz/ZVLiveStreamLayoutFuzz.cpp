// The live layout file: read back into a layout, queried, written again.
// Whatever the reader took from the input must survive its own round trip:
// the file the layout writes reads back into the same pieces (places and
// sizes), the same end and the same indices, and writing that one again
// gives the same bytes. Every known piece lies where the index says.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ZVLiveStreamLayout.h"
#include "ZVLog.h"

namespace {

void require(bool ok)
{
    if (!ok)
        std::abort();
}

std::string readAll(const std::string& path)
{
    std::ifstream in(path.c_str(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Seen {
    std::vector<unsigned int> pieces;
    std::vector<unsigned long long> offsets;
    std::vector<unsigned int> lengths;
    unsigned int known, low, high;
    bool final;
    unsigned long long total;

    bool operator==(const Seen& o) const
    {
        return pieces == o.pieces && offsets == o.offsets && lengths == o.lengths && known == o.known &&
               low == o.low && high == o.high && final == o.final && total == o.total;
    }
};

Seen look(ZVLiveStreamLayout& layout)
{
    Seen s;
    s.pieces = layout.knownPiecesVec();
    for (unsigned int i : s.pieces) {
        require(layout.havePieceInfo(i));
        s.offsets.push_back(layout.pieceOffset(i));
        s.lengths.push_back(layout.pieceLen(i));
        layout.filesInPiece(i);
        layout.piecesInFile(i);
        layout.estimateIndex(layout.pieceOffset(i) + 1);
    }
    s.known = layout.knownPieceCount();
    s.low = layout.lowIndex();
    s.high = layout.highIndex();
    s.final = layout.pieceCountFinal();
    s.total = layout.totalSize();
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string path = "/tmp/zv-live-layout-fuzz-" + std::to_string(::getpid()) + ".lyt";
    static const std::string again = path + ".again";
    ZVLog_logLevels(false, false, false, false);
    ZVLog_logToStdout(false);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return 0;
    if (size > 0)
        std::fwrite(data, 1, size, f);
    std::fclose(f);
    ZVLiveStreamLayout layout(ZVTorrentHash(), boost::filesystem::wpath(L"/live"));
    layout.deserialize(boost::filesystem::wpath(path));
    const Seen first = look(layout);
    layout.normalPieceSize();
    layout.estimateIndex(size * 1000);
    layout.serialize(boost::filesystem::wpath(path));
    const std::string written = readAll(path);

    ZVLiveStreamLayout reread(ZVTorrentHash(), boost::filesystem::wpath(L"/live"));
    reread.deserialize(boost::filesystem::wpath(path));
    require(look(reread) == first);
    reread.serialize(boost::filesystem::wpath(again));
    require(readAll(again) == written);
    std::remove(path.c_str());
    std::remove(again.c_str());
    return 0;
}
