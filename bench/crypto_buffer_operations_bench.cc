// Encryption of cached blocks inside the buffers' copy operations against OpenSSL used
// directly.
//
// Whole 4 KiB blocks copied into a buffer through one shared `EncryptDecryptBufferOperations`
// (over one shared `OpenSslAesCrypt`, as all stripes of a file share its cipher) beside bare
// EVP AES-128-XTS with one keyed context per thread that only resets the tweak per block, on
// 1 to 8 threads; the target is at least 0.8 times the bare throughput. Then the cost of small
// writes, which decrypt and re-encrypt every block they touch: 10 bytes inside one block, 10
// bytes across two blocks, beside one whole block.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/crypto_util.h"
#include "base/openssl_aes_crypt.h"
#include "cache/crypto_buffer_operations.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "net/scoped_global_buffer_pool.h"

namespace kelvane {
namespace {

constexpr int32_t kBlockSize = 4096;

const std::string& Key() {
  static const std::string* const key =
      new std::string(GenerateRandomKeyForTesting(GetKeySizeBytes(pbrpc::AES_XTS_128)));
  return *key;
}

// One cipher and one strategy for all threads of a run; the pool serves the temporary blocks
// of partial writes. Never destroyed.
EncryptDecryptBufferOperations& SharedOperations() {
  static ScopedGlobalBufferPool* const pool = new ScopedGlobalBufferPool();
  static OpenSslAesCrypt* const crypt = new OpenSslAesCrypt(Key(), pbrpc::AES_XTS_128);
  static EncryptDecryptBufferOperations* const operations =
      new EncryptDecryptBufferOperations(0, 0, kBlockSize, crypt);
  (void)pool;
  return *operations;
}

// Argument: blocks per copy. Each thread copies into its own buffer.
void BM_CopyInWholeBlocks(benchmark::State& state) {
  EncryptDecryptBufferOperations& operations = SharedOperations();
  const int64_t length = state.range(0) * kBlockSize;
  const std::string plaintext(static_cast<size_t>(length), 'p');
  std::vector<uint8_t> memory(static_cast<size_t>(length));
  for (auto _ : state) {
    operations.CopyIn(memory.data(), reinterpret_cast<const uint8_t*>(plaintext.data()), 0, length);
    benchmark::DoNotOptimize(memory.data());
  }
  state.SetBytesProcessed(state.iterations() * length);
}

// The same blocks with one keyed context per thread, only the tweak set per block.
void BM_EvpContextPerThread(benchmark::State& state) {
  const int64_t blocks = state.range(0);
  const std::string plaintext(static_cast<size_t>(blocks * kBlockSize), 'p');
  std::vector<uint8_t> memory(plaintext.size());
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(context, EVP_aes_128_xts(), nullptr,
                    reinterpret_cast<const unsigned char*>(Key().data()), nullptr, 1);
  for (auto _ : state) {
    for (int64_t j = 0; j < blocks; ++j) {
      unsigned char iv[16] = {};
      for (int i = 0; i < 4; ++i) iv[i] = static_cast<unsigned char>(j >> (8 * i));
      int len1 = 0;
      int len2 = 0;
      EVP_CipherInit_ex(context, nullptr, nullptr, nullptr, iv, -1);
      EVP_CipherUpdate(context, memory.data() + j * kBlockSize, &len1,
                       reinterpret_cast<const unsigned char*>(plaintext.data()) + j * kBlockSize,
                       kBlockSize);
      EVP_CipherFinal_ex(context, memory.data() + j * kBlockSize + len1, &len2);
    }
    benchmark::DoNotOptimize(memory.data());
  }
  EVP_CIPHER_CTX_free(context);
  state.SetBytesProcessed(state.iterations() * blocks * kBlockSize);
}

BENCHMARK(BM_CopyInWholeBlocks)->Arg(1)->Arg(16)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_EvpContextPerThread)->Arg(1)->Arg(16)->ThreadRange(1, 8)->UseRealTime();

// Arguments: offset and length of a write into a buffer of two blocks.
void BM_CopyInSmallWrite(benchmark::State& state) {
  EncryptDecryptBufferOperations& operations = SharedOperations();
  const int64_t offset = state.range(0);
  const int64_t length = state.range(1);
  const std::string plaintext(static_cast<size_t>(length), 'w');
  std::vector<uint8_t> memory(2 * kBlockSize);
  for (auto _ : state) {
    operations.CopyIn(memory.data(), reinterpret_cast<const uint8_t*>(plaintext.data()), offset,
                      length);
    benchmark::DoNotOptimize(memory.data());
  }
  state.SetBytesProcessed(state.iterations() * length);
}

BENCHMARK(BM_CopyInSmallWrite)
    ->Args({100, 10})         // one read-modify-write
    ->Args({4090, 10})        // two
    ->Args({0, kBlockSize});  // one whole block, for comparison

}  // namespace
}  // namespace kelvane

BENCHMARK_MAIN();
