// The package stream cipher on one thread, beside its anchor: OpenSSL's
// AES-256-ECB over the same 16 KiB blocks (what `openssl speed -evp
// aes-256-ecb -bytes 16384` measures). The cipher should reach at least 0.8
// of the anchor: it adds only the counter blocks and the XOR.
#include <cstdlib>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "ZVStreamEncrypter.h"

namespace ZV_UNIT_ID {

namespace {

const size_t BLOCK = 16384;

size_t totalBytes()
{
    return std::getenv("ZV_BENCH_SMALL") != nullptr ? BLOCK : 64 * BLOCK;
}

void BM_OpensslAes256EcbAnchor(benchmark::State& state)
{
    std::vector<unsigned char> buf(totalBytes(), 0x5a);
    const unsigned char key[32] = {1, 2, 3};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    for (auto _ : state) {
        for (size_t off = 0; off < buf.size(); off += BLOCK) {
            int outl = 0;
            EVP_EncryptUpdate(ctx, buf.data() + off, &outl, buf.data() + off, static_cast<int>(BLOCK));
        }
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buf.size()));
}
BENCHMARK(BM_OpensslAes256EcbAnchor);

void BM_StreamEncrypter16KiB(benchmark::State& state)
{
    std::vector<char> buf(totalBytes(), 0x5a);
    const char key[32] = {1, 2, 3};
    const char start[16] = {4, 5, 6};
    ZVStreamEncrypter c(key, start);
    unsigned long long offset = 0;
    for (auto _ : state) {
        // One call per 16 KiB block, as the disk threads and peers use it.
        for (size_t off = 0; off < buf.size(); off += BLOCK) {
            c.encrypt(buf.data() + off, BLOCK, offset);
            offset += BLOCK;
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buf.size()));
}
BENCHMARK(BM_StreamEncrypter16KiB);

void BM_StreamEncrypterOnePiece(benchmark::State& state)
{
    // A whole 1,024,000-byte piece in one call, as the packager does.
    std::vector<char> buf(std::getenv("ZV_BENCH_SMALL") != nullptr ? BLOCK : 1024000, 0x5a);
    const char key[32] = {1, 2, 3};
    ZVStreamEncrypter c(key, nullptr);
    for (auto _ : state) {
        c.encrypt(buf.data(), buf.size(), 7);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buf.size()));
}
BENCHMARK(BM_StreamEncrypterOnePiece);

}  // namespace

} // namespace ZV_UNIT_ID
