// The live layout file: read back into a layout, queried, written again.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "ZVLiveStreamLayout.h"
#include "ZVLog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string path = "/tmp/zv-live-layout-fuzz-" + std::to_string(::getpid()) + ".lyt";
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
    const std::vector<unsigned int> known = layout.knownPiecesVec();
    for (unsigned int i : known) {
        layout.filesInPiece(i);
        layout.piecesInFile(i);
        layout.estimateIndex(layout.pieceOffset(i) + 1);
    }
    layout.normalPieceSize();
    layout.estimateIndex(size * 1000);
    layout.serialize(boost::filesystem::wpath(path));
    std::remove(path.c_str());
    return 0;
}
