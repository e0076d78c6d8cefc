// Block encryption and digests against OpenSSL used directly.
//
// AES-XTS on 4 KiB blocks: `OpenSslAesCrypt` beside one reused, already keyed EVP context
// that only resets the tweak per block (the best OpenSSL itself does), and beside a fresh
// context and key schedule per block. The threaded variants share one `OpenSslAesCrypt`
// between all threads (as the users of a file's key do) beside one reused context per
// thread, the scaling a cipher without any shared state would reach. MD5 beside EVP MD5;
// SipHash beside EVP_MAC "SIPHASH".
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdint>
#include <string>

#include "base/crypto_util.h"
#include "base/md5.h"
#include "base/openssl_aes_crypt.h"
#include "base/siphash.h"
#include "metadata/FILEDATAMODEL.pb.h"

namespace kelvane {
namespace {

// A multiple of the 16-byte AES block (4096 / 16 = 256), so XTS needs no ciphertext stealing and
// the output is as long as the input.
constexpr size_t kBlockSize = 4096;

// Any argument other than 128 selects AES-256. Must choose the same way as Cipher(): the reused
// and fresh context runs take the key size from here and the cipher from there.
pbrpc::FileEncryptionMethod Method(const benchmark::State& state) {
  return state.range(0) == 128 ? pbrpc::AES_XTS_128 : pbrpc::AES_XTS_256;
}

// XTS uses two AES keys, so these ciphers read 32 and 64 key bytes, twice what the number in their
// names suggests.
const EVP_CIPHER* Cipher(const benchmark::State& state) {
  return state.range(0) == 128 ? EVP_aes_128_xts() : EVP_aes_256_xts();
}

// Writes the block number little-endian into the first four bytes and zeros the other twelve:
// block 0x01020304 gives 04 03 02 01 00 ... 00. The `i < 4` test also keeps the shift below 32,
// beyond which shifting a 32-bit value is undefined.
void SetTweak(uint32_t block_number, unsigned char* tweak) {
  for (int i = 0; i < 16; ++i) {
    tweak[i] = i < 4 ? static_cast<unsigned char>(block_number >> (8 * i)) : 0;
  }
}

// Key and cipher object are made before the timed loop. The decrypt runs feed the same 'p' bytes
// in as ciphertext: XTS carries no authentication tag, so arbitrary input is deciphered with the
// full work.
void BM_OpenSslAesCrypt(benchmark::State& state, bool encrypt) {
  const std::string key = GenerateRandomKeyForTesting(GetKeySizeBytes(Method(state)));
  OpenSslAesCrypt crypt(key, Method(state));
  std::string in(kBlockSize, 'p');
  std::string out(kBlockSize, '\0');
  // Advances per iteration so that every call has to set up a new tweak, as consecutive blocks of
  // a file would.
  uint32_t block = 0;
  for (auto _ : state) {
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    const auto* i = reinterpret_cast<const unsigned char*>(in.data());
    if (encrypt) {
      crypt.Encrypt(block++, o, i, kBlockSize);
    } else {
      crypt.Decrypt(block++, o, i, kBlockSize);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlockSize));
}

// One block through `context`: keyed here with `cipher` and `key` when they are given, else
// already keyed, in which case only the tweak is reset.
void CryptBlock(EVP_CIPHER_CTX* context, const EVP_CIPHER* cipher, const std::string* key,
                uint32_t block, const std::string& in, std::string& out, int encrypt) {
  unsigned char tweak[16];
  SetTweak(block, tweak);
  int len1 = 0;
  int len2 = 0;
  // With a null cipher and key OpenSSL keeps what the context already holds and takes only the new
  // tweak, which skips the key schedule.
  EVP_CipherInit_ex(context, cipher, nullptr,
                    key != nullptr ? reinterpret_cast<const unsigned char*>(key->data()) : nullptr,
                    tweak, encrypt);
  // The whole block has to go through a single update: OpenSSL's XTS does not stream, and a second
  // update would not continue the first one's data unit.
  EVP_CipherUpdate(context, reinterpret_cast<unsigned char*>(out.data()), &len1,
                   reinterpret_cast<const unsigned char*>(in.data()), kBlockSize);
  // XTS holds nothing back, so this adds no bytes; `len1` is already 4096 and the pointer stands
  // at the end of the output.
  EVP_CipherFinal_ex(context, reinterpret_cast<unsigned char*>(out.data()) + len1, &len2);
}

// One EVP context keyed once, with only the tweak reset per block.
void RunReusedEvpContext(benchmark::State& state, const EVP_CIPHER* cipher, size_t key_bytes,
                         int encrypt) {
  const std::string key = GenerateRandomKeyForTesting(key_bytes);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  // The key schedule is computed here, outside the timing, with the tweak left open. `encrypt`
  // must be the same value that the loop hands to CryptBlock, as the schedule depends on the
  // direction.
  EVP_CipherInit_ex(context, cipher, nullptr,
                    reinterpret_cast<const unsigned char*>(key.data()), nullptr, encrypt);
  std::string in(kBlockSize, 'p');
  std::string out(kBlockSize, '\0');
  uint32_t block = 0;
  for (auto _ : state) {
    CryptBlock(context, nullptr, nullptr, block++, in, out, encrypt);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(context);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlockSize));
}

void BM_ReusedEvpContext(benchmark::State& state, bool encrypt) {
  RunReusedEvpContext(state, Cipher(state), static_cast<size_t>(GetKeySizeBytes(Method(state))),
                      encrypt);
}

// Allocation, key schedule and release all fall inside the timed loop; only the key bytes are made
// beforehand. The distance to BM_ReusedEvpContext is therefore the price of the set-up per block.
void BM_FreshEvpContextPerBlock(benchmark::State& state, bool encrypt) {
  const std::string key = GenerateRandomKeyForTesting(GetKeySizeBytes(Method(state)));
  std::string in(kBlockSize, 'p');
  std::string out(kBlockSize, '\0');
  uint32_t block = 0;
  for (auto _ : state) {
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    CryptBlock(context, Cipher(state), &key, block++, in, out, encrypt);
    EVP_CIPHER_CTX_free(context);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlockSize));
}

// One object for all threads of a run; the key is AES-XTS-128.
OpenSslAesCrypt& SharedCrypt() {
  // Initialisation of a function-local static is thread-safe, so the threads of the first run may
  // arrive here together. The object is never deleted and serves the runs of every thread count.
  static OpenSslAesCrypt* crypt = new OpenSslAesCrypt(
      GenerateRandomKeyForTesting(GetKeySizeBytes(pbrpc::AES_XTS_128)), pbrpc::AES_XTS_128);
  return *crypt;
}

void BM_SharedOpenSslAesCryptThreads(benchmark::State& state) {
  OpenSslAesCrypt& crypt = SharedCrypt();
  std::string in(kBlockSize, 'p');
  std::string out(kBlockSize, '\0');
  // Starts each thread 1048576 blocks after the previous one (thread 3 at 3145728), so they begin
  // on different tweaks. The buffers are per thread too, which leaves `crypt` as the only shared
  // object.
  uint32_t block = static_cast<uint32_t>(state.thread_index()) << 20;
  for (auto _ : state) {
    crypt.Encrypt(block++, reinterpret_cast<unsigned char*>(out.data()),
                  reinterpret_cast<const unsigned char*>(in.data()), kBlockSize);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlockSize));
}

void BM_ReusedEvpContextPerThread(benchmark::State& state) {
  // 32 bytes are the two 16-byte keys of AES-128-XTS, matching SharedCrypt(). The cipher is fixed
  // because this benchmark is registered without an argument, so Method() and Cipher() have no
  // range(0) to read.
  RunReusedEvpContext(state, EVP_aes_128_xts(), 32, 1);
}

// Runs with 1, 2, 4 and 8 threads. The byte counts of the threads are summed and divided by wall
// time, so perfect scaling shows as a rate growing with the thread count.
BENCHMARK(BM_SharedOpenSslAesCryptThreads)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_ReusedEvpContextPerThread)->ThreadRange(1, 8)->UseRealTime();

// The captured bool picks the direction and the argument the key size, through Method() and
// Cipher().
BENCHMARK_CAPTURE(BM_OpenSslAesCrypt, encrypt, true)->Arg(128)->Arg(256);
BENCHMARK_CAPTURE(BM_ReusedEvpContext, encrypt, true)->Arg(128)->Arg(256);
BENCHMARK_CAPTURE(BM_FreshEvpContextPerBlock, encrypt, true)->Arg(128)->Arg(256);
BENCHMARK_CAPTURE(BM_OpenSslAesCrypt, decrypt, false)->Arg(128)->Arg(256);
BENCHMARK_CAPTURE(BM_ReusedEvpContext, decrypt, false)->Arg(128)->Arg(256);
BENCHMARK_CAPTURE(BM_FreshEvpContextPerBlock, decrypt, false)->Arg(128)->Arg(256);

void BM_Md5Object(benchmark::State& state) {
  const std::string data(static_cast<size_t>(state.range(0)), 'm');
  unsigned char digest[kMd5DigestSize];
  for (auto _ : state) {
    // Constructed anew per message, so the object's set-up is part of the measured time.
    MD5 md5;
    md5.update(data.data(), static_cast<uint32_t>(data.size()));
    md5.digest(digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_Md5Of(benchmark::State& state) {
  const std::string data(static_cast<size_t>(state.range(0)), 'm');
  unsigned char digest[kMd5DigestSize];
  for (auto _ : state) {
    Md5Of(data.data(), data.size(), digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// OpenSSL's own: one reused digest context, re-initialised per message.
void BM_EvpMd5(benchmark::State& state) {
  const std::string data(static_cast<size_t>(state.range(0)), 'm');
  // Fetched once up front, so the loop does not pay for OpenSSL's algorithm lookup on each
  // message.
  EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  unsigned char digest[kMd5DigestSize];
  for (auto _ : state) {
    EVP_DigestInit_ex2(context, md5, nullptr);
    EVP_DigestUpdate(context, data.data(), data.size());
    EVP_DigestFinal_ex(context, digest, nullptr);
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(context);
  EVP_MD_free(md5);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

BENCHMARK(BM_Md5Object)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Md5Of)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_EvpMd5)->Arg(64)->Arg(4096)->Arg(1 << 20);

constexpr unsigned char kSipKey[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Arguments: input length, output length.
void BM_Siphash(benchmark::State& state) {
  const std::string data(static_cast<size_t>(state.range(0)), 's');
  const size_t outlen = static_cast<size_t>(state.range(1));
  uint8_t out[16];
  for (auto _ : state) {
    siphash(data.data(), data.size(), kSipKey, out, outlen);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// OpenSSL's own: one reused MAC context, re-keyed per message as a signer would.
void BM_EvpMacSiphash(benchmark::State& state) {
  const std::string data(static_cast<size_t>(state.range(0)), 's');
  // Not const, and kept alive through the loop: the parameter array stores a pointer to it, which
  // each EVP_MAC_init reads.
  size_t outlen = static_cast<size_t>(state.range(1));
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EVP_MAC_CTX* context = EVP_MAC_CTX_new(mac);
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &outlen),
                         OSSL_PARAM_construct_end()};
  uint8_t out[16];
  size_t written = 0;
  for (auto _ : state) {
    // Passing the key again restarts the context for the next message; the parameters set the tag
    // length to 8 or 16 bytes.
    EVP_MAC_init(context, kSipKey, sizeof(kSipKey), params);
    EVP_MAC_update(context, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MAC_final(context, out, &written, sizeof(out));
    benchmark::DoNotOptimize(out);
  }
  EVP_MAC_CTX_free(context);
  EVP_MAC_free(mac);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// Every input length is paired with both output lengths, six runs per benchmark.
BENCHMARK(BM_Siphash)->ArgsProduct({{16, 256, 4096}, {8, 16}});
BENCHMARK(BM_EvpMacSiphash)->ArgsProduct({{16, 256, 4096}, {8, 16}});

}  // namespace
}  // namespace kelvane

BENCHMARK_MAIN();
