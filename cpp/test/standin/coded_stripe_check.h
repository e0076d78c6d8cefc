// What the stripe files of a block-striped coded segment must hold for the segment's bytes,
// computed independently of the client: block j of the data goes to data stripe j mod k at
// stripe offset (j / k) x block size, each parity stripe holds the Reed-Solomon blocks (ISA-L
// called here) of every block row, the rows' last data blocks zero-padded. An encrypted
// segment holds each data block as its AES-XTS encryption (the stand-in's OpenSSL cipher, the
// tweak the block's number in its stripe file), the parity codes the encrypted blocks, and a
// data stripe the data do not reach in a block row codes as the encryption of zeros at its
// place. The tests and the cluster program's "check" command share it. Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "metadata/FILEDATAMODEL.pb.h"
#include "standin/storage_service.h"

namespace kelvane::testing {

struct CodedGeometry {
  int32_t k = 4;
  int32_t m = 2;
  int32_t block_size = 4096;
  int64_t object_size = 32 * 1024;
  // Empty: the segment is not encrypted.
  std::string key;
  pbrpc::FileEncryptionMethod method = pbrpc::AES_XTS_128;
};

// The bytes each of the k + m stripe files holds for a segment of `data`, as the storage
// stand-in's Contents answers them (an encrypted data block's ciphertext cut at its data
// length).
std::vector<std::string> ExpectedStripeContents(const std::string& data, const CodedGeometry& geometry);

// Empty when every stripe file (stripe s at `stripe_files[s]` on `devices[s]`) holds what
// ExpectedStripeContents says, is committed (clean) and all share one commit id; else what
// differs. Stripes in `skip` are not looked at. A `grown_size` above the data's size is a
// segment a truncate grew to that size past `data`: a stripe file may end early where zeros
// follow, and each block row past the data's holds data blocks that read as zeros (nothing
// stored, or for an encrypted segment the encryption of zeros at its place) and the parity
// of those blocks as they are stored.
std::string CheckStoredStripes(const standin::StorageCluster& cluster,
                               const std::vector<int64_t>& devices,
                               const std::vector<std::string>& stripe_files,
                               const std::string& data, const CodedGeometry& geometry,
                               const std::set<int32_t>& skip = {}, int64_t grown_size = 0);

}  // namespace kelvane::testing
