// The stand-in metadata service's lay-out of an encrypted coded file, as another client wrote
// and committed it: data blocks encrypted with AES-XTS by OpenSSL here and parity from ISA-L
// called here, so that the client's cipher and coder are not checked against themselves.
#include <isa-l.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/kelvane_exception.h"
#include "standin/metadata_service.h"
#include "standin/storage_service.h"

namespace kelvane::standin {
namespace {

// Lets unique_ptr free the OpenSSL context on every way out of XtsEncryptBlock, the throwing one
// included.
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

// The parity blocks of one block row of k blocks of `block_size` bytes.
std::vector<std::string> EncodeEncryptedBlockRow(std::vector<std::string> data, int32_t m,
                                                 int32_t block_size) {
  // The row is taken by value because the coder wants non-const pointers; the caller's blocks stay
  // untouched. Each block must be block_size bytes long, as the coder reads that many from every
  // source.
  const int32_t k = static_cast<int32_t>(data.size());
  std::vector<uint8_t*> sources;
  for (std::string& block : data) sources.push_back(reinterpret_cast<uint8_t*>(block.data()));
  // All m parity blocks exist at full size before their addresses are taken, so the pointers below
  // stay valid.
  std::vector<std::string> parity(static_cast<size_t>(m), std::string(block_size, '\0'));
  std::vector<uint8_t*> targets;
  for (std::string& block : parity) targets.push_back(reinterpret_cast<uint8_t*>(block.data()));
  std::vector<uint8_t> matrix(static_cast<size_t>((k + m) * k));
  std::vector<uint8_t> tables(static_cast<size_t>(k * m * 32));
  gf_gen_cauchy1_matrix(matrix.data(), k + m, k);
  ec_init_tables(k, m, matrix.data() + static_cast<size_t>(k) * k, tables.data());
  ec_encode_data(block_size, k, m, tables.data(), sources.data(), targets.data());
  return parity;
}

}  // namespace

// Encrypts one block on its own, with the block number as the XTS tweak, so equal plaintext gives
// different ciphertext at different block numbers. The output is as long as the input, and XTS
// needs at least 16 bytes of it.
std::string MetadataService::XtsEncryptBlock(pbrpc::FileEncryptionMethod method,
                                             const std::string& key, uint32_t block_number,
                                             const std::string& plaintext) {
  const EVP_CIPHER* cipher = method == pbrpc::AES_XTS_256 ? EVP_aes_256_xts() : EVP_aes_128_xts();
  // OpenSSL takes the key as a bare pointer without a length, so a short key would be read past
  // its end. XTS uses two AES keys joined together: 32 bytes for AES-128 and 64 for AES-256.
  if (static_cast<int>(key.size()) != EVP_CIPHER_get_key_length(cipher)) {
    throw PosixErrorException(EINVAL, "An XTS key of " + std::to_string(key.size()) +
                                          " bytes does not fit the method");
  }
  unsigned char tweak[16] = {};
  // The number is written in little-endian order and the other 12 bytes stay zero: block 258 gives
  // 2, 1, 0, 0.
  for (int i = 0; i < 4; ++i) tweak[i] = static_cast<unsigned char>(block_number >> (8 * i));
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
  std::string out(plaintext.size(), '\0');
  int written = 0;
  int tail = 0;
  // The chain stops at the first step that fails, so a missing context is never passed on, and
  // Final writes after the bytes Update has reported.
  if (context == nullptr ||
      EVP_EncryptInit_ex(context.get(), cipher, nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()), tweak) != 1 ||
      EVP_EncryptUpdate(context.get(), reinterpret_cast<unsigned char*>(out.data()), &written,
                        reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(out.data()) + written,
                          &tail) != 1) {
    throw PosixErrorException(EINVAL, "XTS encryption failed");
  }
  return out;
}

// Lays the file row by row, encrypting first and coding the ciphertext, so that the parity matches
// the bytes the data devices hold. Sizes and commit states follow once all rows are stored, and
// the node's size is set last under a second lock, so an exception before that leaves it
// unchanged. Empty data store no block but still give every stripe a size of 0 and a commit state.
void MetadataService::LayEncryptedCodedFile(
    StorageCluster* storage, const std::string& volume_uuid, int64_t file_id,
    const std::string& data, const std::map<int64_t, ZeroBlockForm>& zero_block_forms,
    int64_t commit_id) {
  pbrpc::FileStorageDescriptor descriptor;
  pbrpc::FileEncryptionMethod method = pbrpc::AES_XTS_128;
  int64_t epoch = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const Node& node = NodeUnmutexed(file_id);
    if (node.is_directory()) throw PosixErrorException(EISDIR, "Is a directory");
    if (!storage_layout_) throw PosixErrorException(EINVAL, "No coded layout is configured");
    // The file's own encryption context takes precedence over the one of the configured layout.
    const std::optional<pbrpc::FileEncryptionContext>& context =
        node.encryption_context ? node.encryption_context : storage_layout_->encryption_context;
    if (!context) throw PosixErrorException(EINVAL, "The file has no encryption context");
    method = context->file_encryption_method();
    descriptor = ConfiguredDescriptorUnmutexed(volume_uuid, file_id, /*writable=*/true);
    epoch = node.truncate_epoch;
  }
  const int64_t size = static_cast<int64_t>(data.size());
  if (descriptor.file_layout().segment_size() == 0) {
    throw PosixErrorException(EINVAL, "The layout has no segment");
  }
  // One segment holds the whole file: the encrypted lay-outs are small.
  const pbrpc::Segment& segment = descriptor.file_layout().segment(0);
  const pbrpc::DistributionSchema& schema = segment.distribution();
  const int32_t k = schema.data_stripe_count();
  const int32_t m = schema.code_stripe_count();
  const int32_t block_size = segment.on_disk_format().block_size_bytes();
  const int64_t object_size = segment.on_disk_format().object_size_bytes();
  // The object size must be a multiple of the block size, which also makes blocks_per_object at
  // least 1 and so usable as a divisor. The segment has to start at 0 and hold all the data,
  // because no other segment is written.
  if (m <= 0 || k <= 0 || k + m > 255 || segment.stripe_size() != k + m || block_size <= 0 ||
      object_size <= 0 || object_size % block_size != 0 ||
      schema.striping_method() != pbrpc::DistributionSchema::BLOCK_LEVEL ||
      segment.start_offset() != 0 || (segment.has_length() && segment.length() < size)) {
    throw PosixErrorException(EINVAL, "The file's first segment is no block-level coded "
                                      "segment holding the data");
  }
  // Checked before the first store because every block below is encrypted with this key and stored
  // together with its own length.
  if (segment.encryption_key().segment_key().empty() ||
      segment.on_disk_format().persistent_format() != pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH) {
    throw PosixErrorException(EINVAL, "The segment has no key or no block lengths");
  }
  const std::string& key = segment.encryption_key().segment_key();
  const int32_t crc_method = segment.on_disk_format().crc_method();
  const int64_t blocks_per_object = object_size / block_size;
  const std::string global_id = volume_uuid + ":" + std::to_string(file_id);
  auto stripe_file = [&](int32_t s) {
    return global_id + "#" + std::to_string(segment.start_offset()) + "," + std::to_string(s);
  };
  auto devices = [&](int32_t s) {
    return std::vector<int64_t>(segment.stripe(s).device_id().begin(),
                                segment.stripe(s).device_id().end());
  };

  // For example, 10000 bytes in blocks of 4096 with k = 2 make 3 blocks in 2 rows, the last block
  // holding 1808 bytes.
  const int64_t blocks = (size + block_size - 1) / block_size;
  const int64_t block_rows = (blocks + k - 1) / k;
  // The end of the last stored block of each stripe. Rows ascend, so later values replace smaller
  // ones, and a stripe that gets no block stays at 0.
  std::vector<int64_t> lengths(static_cast<size_t>(k + m), 0);
  for (int64_t t = 0; t < block_rows; ++t) {
    // Stripe block t: object t / blocks per object, block t % blocks per object of it.
    const int64_t object_no = t / blocks_per_object;
    // With objects of 8192 bytes and blocks of 4096, row 3 is block 1 of object 1.
    const int32_t block_no = static_cast<int32_t>(t % blocks_per_object);
    // The form is chosen per object number, and an object missing from the map gets kAtPlace.
    const auto form = zero_block_forms.find(object_no);
    const ZeroBlockForm zero_form =
        form == zero_block_forms.end() ? ZeroBlockForm::kAtPlace : form->second;
    const std::string zeros(static_cast<size_t>(block_size), '\0');
    std::vector<std::string> coded;
    for (int32_t i = 0; i < k; ++i) {
      const int64_t j = t * k + i;
      // Blocks past the end of the data are needed for the parity only. They are neither stored
      // nor counted in lengths, so in the example above block 3 leaves stripe 1 ending at 4096.
      if (j >= blocks) {
        // The forms differ in what enters the parity: zeros encrypted under the block's number in
        // the stripe, zeros encrypted under its number within the object, or zeros as they are.
        // The first two agree throughout object 0 and part from object 1 on: row 3 uses 3 for
        // kAtPlace but 1 for kLegacy.
        switch (zero_form) {
          case ZeroBlockForm::kAtPlace:
            coded.push_back(XtsEncryptBlock(method, key, static_cast<uint32_t>(t), zeros));
            break;
          case ZeroBlockForm::kLegacy:
            coded.push_back(XtsEncryptBlock(method, key, static_cast<uint32_t>(block_no), zeros));
            break;
          case ZeroBlockForm::kPlain:
            coded.push_back(zeros);
            break;
        }
        continue;
      }
      // substr cuts the last block at the end of the data. Its true length is kept before the
      // padding, since the whole encrypted block is stored while the length tells how much of it
      // is data.
      std::string plain = data.substr(static_cast<size_t>(j * block_size),
                                      static_cast<size_t>(block_size));
      const auto length = static_cast<int32_t>(plain.size());
      plain.resize(static_cast<size_t>(block_size), '\0');
      coded.push_back(XtsEncryptBlock(method, key, static_cast<uint32_t>(t), plain));
      storage->StoreBlock(devices(i), stripe_file(i), object_size, block_size, crc_method,
                          object_no, block_no, coded.back(), length);
      // In the example above stripe 0 ends at 1 * 4096 + 1808 = 5904.
      lengths[static_cast<size_t>(i)] = t * block_size + length;
    }
    // coded holds exactly k blocks here, stored ones and zero blocks alike, and their order
    // decides which coefficients apply to them.
    const std::vector<std::string> parity = EncodeEncryptedBlockRow(coded, m, block_size);
    for (int32_t p = 0; p < m; ++p) {
      storage->StoreBlock(devices(k + p), stripe_file(k + p), object_size, block_size, crc_method,
                          object_no, block_no, parity[static_cast<size_t>(p)], block_size);
      // Parity blocks are always full, so both rows of the example give a parity stripe of 8192
      // bytes.
      lengths[static_cast<size_t>(k + p)] = (t + 1) * block_size;
    }
  }
  // A pass of its own, because a stripe's length and number of objects are known only after the
  // last row. Every device of a stripe gets the same records.
  for (int32_t s = 0; s < k + m; ++s) {
    const int64_t length = lengths[static_cast<size_t>(s)];
    const int64_t objects = (length + object_size - 1) / object_size;
    osd::EcState state;
    state.set_commit_id(commit_id);
    state.set_dirty(false);
    for (int64_t o = 0; o < objects; ++o) state.add_object_commit_ids(commit_id);
    for (int64_t device : devices(s)) {
      storage->SetSizeRecord(device, stripe_file(s), length, epoch);
      storage->SetEcState(device, stripe_file(s), state);
      for (int64_t o = 0; o < objects; ++o) {
        storage->SetObjectCommitId(device, stripe_file(s), o, commit_id);
      }
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  Node& node = NodeUnmutexed(file_id);
  node.posix.set_size(size);
  TouchUnmutexed(node, /*modified=*/true);
}

}  // namespace kelvane::standin
