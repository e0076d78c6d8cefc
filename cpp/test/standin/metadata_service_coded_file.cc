// The stand-in metadata service's lay-out of a coded file onto the storage devices, as another
// client wrote and committed it. The parity comes from ISA-L called here directly, so that a
// test of the client's own coder does not check the coder against itself.
#include <isa-l.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/kelvane_exception.h"
#include "standin/metadata_service.h"
#include "standin/storage_service.h"

namespace kelvane::standin {
namespace {

// One segment's slice of the data, laid out per stripe: k data stripes, then m parity stripes.
std::vector<std::string> CodedStripeContents(const std::string& slice, int32_t k, int32_t m,
                                             int32_t block_size) {
  // Both divisions round up, so a partial block or row counts as a whole one. With 10 bytes,
  // blocks of 4 and k = 2 there are 3 blocks in 2 rows: stripe 0 gets bytes 0-3 and 8-9, stripe 1
  // gets bytes 4-7.
  const int64_t length = static_cast<int64_t>(slice.size());
  const int64_t blocks = (length + block_size - 1) / block_size;
  const int64_t block_rows = (blocks + k - 1) / k;
  std::vector<std::string> stripes(static_cast<size_t>(k + m));
  for (int64_t j = 0; j < blocks; ++j) {
    const int64_t begin = j * block_size;
    stripes[static_cast<size_t>(j % k)].append(
        slice, static_cast<size_t>(begin),
        static_cast<size_t>(std::min<int64_t>(block_size, length - begin)));
  }
  // An empty slice has nothing to code, so all k + m stripes come back empty.
  if (block_rows == 0) return stripes;
  // A stripe's blocks lie one after the other, so one pass over the zero-padded data stripes
  // codes every block row at once.
  const size_t padded = static_cast<size_t>(block_rows * block_size);
  // The padding goes into copies, so the returned data stripes keep their true lengths, which the
  // caller records as sizes. In the example above stripes 0 and 1 stay at 6 and 4 bytes while the
  // coder sees 8 of each.
  std::vector<std::string> data(stripes.begin(), stripes.begin() + k);
  // Each pointer is taken after its string has reached its final size, and neither the strings nor
  // the vector may be resized afterwards, or the coder would read through stale pointers.
  std::vector<uint8_t*> sources;
  for (std::string& stripe : data) {
    stripe.resize(padded, '\0');
    sources.push_back(reinterpret_cast<uint8_t*>(stripe.data()));
  }
  std::vector<uint8_t*> targets;
  for (int32_t p = 0; p < m; ++p) {
    std::string& parity = stripes[static_cast<size_t>(k + p)];
    // Parity covers whole rows, so a parity stripe can be longer than every data stripe: 8 bytes
    // in the example above.
    parity.assign(padded, '\0');
    targets.push_back(reinterpret_cast<uint8_t*>(parity.data()));
  }
  // The matrix has k + m rows of k coefficients. The first k rows are the identity and stand for
  // the data itself, so only the m rows after them, from offset k * k, are expanded into tables of
  // 32 bytes per coefficient. For k = 2 and m = 1 the parity row starts at byte 4 of 6.
  std::vector<uint8_t> matrix(static_cast<size_t>((k + m) * k));
  std::vector<uint8_t> tables(static_cast<size_t>(k * m * 32));
  gf_gen_cauchy1_matrix(matrix.data(), k + m, k);
  ec_init_tables(k, m, matrix.data() + static_cast<size_t>(k) * k, tables.data());
  ec_encode_data(static_cast<int>(padded), k, m, tables.data(), sources.data(), targets.data());
  return stripes;
}

}  // namespace

// Works in three steps: copy the descriptor and truncate epoch under the lock, check and store the
// stripes without it, then take it again to set the size. The size comes last, so a failed check
// or store leaves the node's size as it was. The node is looked up anew in the last step because
// the reference from the first must not be used once the lock is released.
void MetadataService::LayCodedFile(StorageCluster* storage, const std::string& volume_uuid,
                                   int64_t file_id, const std::string& data, int64_t commit_id) {
  pbrpc::FileStorageDescriptor descriptor;
  int64_t epoch = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const Node& node = NodeUnmutexed(file_id);
    if (node.is_directory()) throw PosixErrorException(EISDIR, "Is a directory");
    if (!storage_layout_) throw PosixErrorException(EINVAL, "No coded layout is configured");
    descriptor = ConfiguredDescriptorUnmutexed(volume_uuid, file_id, /*writable=*/true);
    epoch = node.truncate_epoch;
  }
  const int64_t size = static_cast<int64_t>(data.size());
  // The segments the data reach, each checked before anything is laid.
  std::vector<const pbrpc::Segment*> reached;
  // End of the last segment reached; one without a length reaches as far as the data. The loop
  // relies on segments in ascending order of offset, since it stops at the first one starting at
  // or after the end of the data.
  int64_t covered = 0;
  for (const pbrpc::Segment& segment : descriptor.file_layout().segment()) {
    if (segment.start_offset() >= size) break;
    const pbrpc::DistributionSchema& schema = segment.distribution();
    const int32_t k = schema.data_stripe_count();
    const int32_t m = schema.code_stripe_count();
    // The counts and sizes become divisors and buffer sizes further down, so zero or negative ones
    // are refused here. The stripe list must have exactly k + m entries because the storing loop
    // indexes it up to that count.
    if (m <= 0 || k <= 0 || k + m > 255 || segment.stripe_size() != k + m ||
        segment.on_disk_format().block_size_bytes() <= 0 ||
        segment.on_disk_format().object_size_bytes() <= 0 ||
        schema.striping_method() != pbrpc::DistributionSchema::BLOCK_LEVEL) {
      throw PosixErrorException(EINVAL, "The segment at " + std::to_string(segment.start_offset()) +
                                            " is not a block-level coded segment");
    }
    // Points into the local descriptor, which must stay unmodified until the storing loop is done.
    reached.push_back(&segment);
    covered = segment.has_length() ? segment.start_offset() + segment.length() : size;
  }
  // With 150 bytes and a single segment of length 100, covered is 100 and the call fails before
  // anything is stored. With empty data no segment is reached, both values are 0, and only the
  // node is updated.
  if (covered < size) {
    throw PosixErrorException(EINVAL, "The data end beyond the file's segments at " +
                                          std::to_string(covered));
  }
  const std::string global_id = volume_uuid + ":" + std::to_string(file_id);
  for (const pbrpc::Segment* segment : reached) {
    const int64_t start = segment->start_offset();
    // The last segment reached is usually only partly filled, so its slice ends at the data's end
    // and not at the segment's.
    const int64_t end = segment->has_length() ? std::min(size, start + segment->length()) : size;
    const int32_t k = segment->distribution().data_stripe_count();
    const int32_t m = segment->distribution().code_stripe_count();
    const int32_t block_size = segment->on_disk_format().block_size_bytes();
    const int64_t object_size = segment->on_disk_format().object_size_bytes();
    const std::vector<std::string> stripes = CodedStripeContents(
        data.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)), k, m,
        block_size);
    for (int32_t s = 0; s < k + m; ++s) {
      const std::string& content = stripes[static_cast<size_t>(s)];
      // Each stripe has its own name on the devices: volume "v", file 7, segment start 0 and
      // stripe 2 give "v:7#0,2".
      const std::string stripe_file =
          global_id + "#" + std::to_string(start) + "," + std::to_string(s);
      const std::vector<int64_t> devices(segment->stripe(s).device_id().begin(),
                                         segment->stripe(s).device_id().end());
      const int64_t length = static_cast<int64_t>(content.size());
      // Rounded up, so a partly filled last object also gets a commit id: 6 bytes in objects of 4
      // make 2 objects.
      const int64_t objects = (length + object_size - 1) / object_size;
      osd::EcState state;
      state.set_commit_id(commit_id);
      state.set_dirty(false);
      for (int64_t o = 0; o < objects; ++o) state.add_object_commit_ids(commit_id);
      // A short last row can leave a data stripe without any content, as with a one-block file and
      // k = 2. Nothing is stored for it, but its devices still get a size record of 0 and a clean
      // state with the commit id, so they agree with the other stripes on what was committed.
      if (!content.empty()) {
        storage->Store(devices, stripe_file, object_size, block_size,
                       segment->on_disk_format().crc_method(), 0, content);
      }
      for (int64_t device : devices) {
        storage->SetSizeRecord(device, stripe_file, length, epoch);
        storage->SetEcState(device, stripe_file, state);
        for (int64_t o = 0; o < objects; ++o) {
          storage->SetObjectCommitId(device, stripe_file, o, commit_id);
        }
      }
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  Node& node = NodeUnmutexed(file_id);
  node.posix.set_size(size);
  TouchUnmutexed(node, /*modified=*/true);
}

}  // namespace kelvane::standin
