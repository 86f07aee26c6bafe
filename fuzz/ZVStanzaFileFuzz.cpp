// Feeds arbitrary bytes to the file loader through a real file, so the block
// reading and the final empty block are exercised too.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ZVFile.h"
#include "ZVStanza.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string path = [] {
        char tmpl[] = "/tmp/zvstanza-fuzz-XXXXXX";
        const int fd = mkstemp(tmpl);
        if (fd < 0)
            std::abort();
        close(fd);
        return std::string(tmpl);
    }();
    if (size == 0)
        return 0;
    const bool ns = data[0] & 1;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        std::abort();
    std::fwrite(data + 1, 1, size - 1, f);
    std::fclose(f);
    try {
        ZVFile file(boost::filesystem::path(path), ZVFile::ReadOnly);
        boost::shared_ptr<ZVStanza> tree = ZVStanza::loadXMLFileSingle(file, ns);
        (void)tree;
    } catch (...) {
        std::abort();  // the loader must not throw
    }
    return 0;
}
