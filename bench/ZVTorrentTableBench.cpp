// The facade's transfer table: lookups by info hash and by torrent number
// over 10,000 records, beside a std::unordered_map of the same keys in the
// same run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "ZVCi.h"
#include "ZVTorrentStatus.h"

namespace ZV_UNIT_ID {

namespace {

const int kRecords = 10000;

ZVTorrentHash hashOf(uint32_t i)
{
    ZVTorrentHash h;
    unsigned char bytes[ZVTorrentHash::SIZE];
    uint32_t x = i * 2654435761u + 1;
    for (unsigned char& b : bytes) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<unsigned char>(x >> 24);
    }
    char hex[2 * ZVTorrentHash::SIZE + 1];
    for (unsigned int k = 0; k < ZVTorrentHash::SIZE; ++k)
        std::snprintf(hex + 2 * k, 3, "%02X", bytes[k]);
    h.fromHex(hex);
    return h;
}

struct Table {
    Table() : ci(ZVCi_create())
    {
        for (int i = 0; i < kRecords; ++i) {
            boost::shared_ptr<ZVTorrentStatus> ts(new ZVTorrentStatus(*ci));
            ts->m_hash = hashOf(static_cast<uint32_t>(i));
            ci->addTorrent(ts);
            hashes.push_back(ts->m_hash);
            numbers.push_back(ts->getTorrentNo());
            byHash[ts->m_hash] = ts.get();
            byNumber[ts->getTorrentNo()] = ts.get();
        }
    }
    ~Table() { ZVCi_destroy(ci); }
    ZVCi* ci;
    std::vector<ZVTorrentHash> hashes;
    std::vector<uint32_t> numbers;
    std::unordered_map<ZVTorrentHash, ZVTorrentStatus*, ZVTorrentHashHasher> byHash;
    std::unordered_map<uint32_t, ZVTorrentStatus*> byNumber;
};

Table& table()
{
    static Table t;
    return t;
}

// Steps through the keys by a prime stride, so that lookups do not walk the
// table in its own order.
template <class Key, class Find>
void lookupEach(benchmark::State& state, const std::vector<Key>& keys, Find find)
{
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(find(keys[i]));
        i = (i + 7919) % keys.size();
    }
}

void BM_TableByHash(benchmark::State& state)
{
    Table& t = table();
    lookupEach(state, t.hashes, [&](const auto& key) { return t.ci->torrentByHash(key, nullptr); });
}
BENCHMARK(BM_TableByHash);

void BM_UnorderedMapByHash(benchmark::State& state)
{
    Table& t = table();
    lookupEach(state, t.hashes, [&](const auto& key) { return t.byHash.find(key)->second; });
}
BENCHMARK(BM_UnorderedMapByHash);

void BM_TableByNumber(benchmark::State& state)
{
    Table& t = table();
    lookupEach(state, t.numbers, [&](const auto& key) { return t.ci->findTorrent(key); });
}
BENCHMARK(BM_TableByNumber);

// The shared form the application keeps: one reference count up and down.
void BM_TableSharedByNumber(benchmark::State& state)
{
    Table& t = table();
    lookupEach(state, t.numbers, [&](const auto& key) { return t.ci->getTorrent(key).get(); });
}
BENCHMARK(BM_TableSharedByNumber);

void BM_UnorderedMapByNumber(benchmark::State& state)
{
    Table& t = table();
    lookupEach(state, t.numbers, [&](const auto& key) { return t.byNumber.find(key)->second; });
}
BENCHMARK(BM_UnorderedMapByNumber);

} // namespace

} // namespace ZV_UNIT_ID
