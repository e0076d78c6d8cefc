#include "standin/coded_stripe_check.h"

#include <isa-l.h>

#include <algorithm>
#include <optional>

#include "standin/metadata_service.h"

namespace kelvane::testing {

std::vector<std::string> ExpectedStripeContents(const std::string& data,
                                                const CodedGeometry& geometry) {
  const int32_t k = geometry.k;
  const int32_t m = geometry.m;
  const int64_t block = geometry.block_size;
  const int64_t size = static_cast<int64_t>(data.size());
  const int64_t blocks = (size + block - 1) / block;
  const int64_t block_rows = (blocks + k - 1) / k;
  const bool encrypted = !geometry.key.empty();
  std::vector<std::string> stripes(static_cast<size_t>(k + m));
  std::vector<uint8_t> matrix(static_cast<size_t>((k + m) * k));
  std::vector<uint8_t> tables(static_cast<size_t>(k * m * 32));
  gf_gen_cauchy1_matrix(matrix.data(), k + m, k);
  ec_init_tables(k, m, matrix.data() + static_cast<size_t>(k) * k, tables.data());
  for (int64_t t = 0; t < block_rows; ++t) {
    std::vector<std::string> coded;
    for (int32_t i = 0; i < k; ++i) {
      const int64_t j = t * k + i;
      std::string plain(static_cast<size_t>(block), '\0');
      int64_t length = 0;
      if (j < blocks) {
        length = std::min(block, size - j * block);
        plain.replace(0, static_cast<size_t>(length), data, static_cast<size_t>(j * block),
                      static_cast<size_t>(length));
      }
      std::string stored = encrypted ? standin::MetadataService::XtsEncryptBlock(
                                           geometry.method, geometry.key,
                                           static_cast<uint32_t>(t), plain)
                                     : plain;
      if (length > 0) stripes[static_cast<size_t>(i)] += stored.substr(0, static_cast<size_t>(length));
      coded.push_back(std::move(stored));
    }
    std::vector<std::string> parity(static_cast<size_t>(m), std::string(static_cast<size_t>(block), '\0'));
    std::vector<uint8_t*> in;
    std::vector<uint8_t*> out;
    for (std::string& b : coded) in.push_back(reinterpret_cast<uint8_t*>(b.data()));
    for (std::string& p : parity) out.push_back(reinterpret_cast<uint8_t*>(p.data()));
    ec_encode_data(static_cast<int>(block), k, m, tables.data(), in.data(), out.data());
    for (int32_t p = 0; p < m; ++p) stripes[static_cast<size_t>(k + p)] += parity[static_cast<size_t>(p)];
  }
  // A data stripe with a hole before its last block (a block row the data reach only on
  // other stripes) holds zeros there: pad each data stripe to its length.
  for (int32_t i = 0; i < k; ++i) {
    int64_t length = 0;
    for (int64_t j = i; j < blocks; j += k) {
      length = (j / k) * block + std::min(block, size - j * block);
    }
    stripes[static_cast<size_t>(i)].resize(static_cast<size_t>(length), '\0');
  }
  return stripes;
}

namespace {

// The k + m stripes' expected bytes of a segment that holds `data` and was grown to
// `grown_size` past it, given the `stored` bytes (each padded here with zeros to its length
// for `grown_size`: a stripe file that ends early reads as zeros): the rows `data` reaches as
// ExpectedStripeContents says, each later row's data blocks as stored when they read as
// zeros (nothing stored, or the encryption of zeros at its place for an encrypted segment,
// cut at the file's end) and its parity the code of those blocks, a block past the end coded
// as the encryption of zeros. A data block of such a row that does not read as zeros is
// expected as zeros, so that it shows as a difference.
std::vector<std::string> ExpectedGrownStripeContents(const std::string& data,
                                                     const CodedGeometry& geometry,
                                                     int64_t grown_size,
                                                     std::vector<std::string>* stored) {
  const int32_t k = geometry.k;
  const int32_t m = geometry.m;
  const int64_t block = geometry.block_size;
  std::vector<std::string> expected = ExpectedStripeContents(data, geometry);
  const int64_t data_blocks = (static_cast<int64_t>(data.size()) + block - 1) / block;
  const int64_t data_rows = (data_blocks + k - 1) / k;
  const int64_t blocks = (grown_size + block - 1) / block;
  const int64_t block_rows = (blocks + k - 1) / k;
  std::vector<int64_t> lengths(static_cast<size_t>(k + m), block_rows * block);
  for (int32_t i = 0; i < k; ++i) {
    lengths[static_cast<size_t>(i)] = 0;
    for (int64_t j = i; j < blocks; j += k) {
      lengths[static_cast<size_t>(i)] = (j / k) * block + std::min(block, grown_size - j * block);
    }
  }
  for (int32_t s = 0; s < k + m; ++s) {
    std::string& bytes = (*stored)[static_cast<size_t>(s)];
    // A stripe file that ends early reads as zeros up to its length.
    if (bytes.size() < static_cast<size_t>(lengths[static_cast<size_t>(s)])) {
      bytes.resize(static_cast<size_t>(lengths[static_cast<size_t>(s)]), '\0');
    }
    expected[static_cast<size_t>(s)].resize(static_cast<size_t>(data_rows * block), '\0');
  }
  std::vector<uint8_t> matrix(static_cast<size_t>((k + m) * k));
  std::vector<uint8_t> tables(static_cast<size_t>(k * m * 32));
  gf_gen_cauchy1_matrix(matrix.data(), k + m, k);
  ec_init_tables(k, m, matrix.data() + static_cast<size_t>(k) * k, tables.data());
  const std::string zeros(static_cast<size_t>(block), '\0');
  for (int64_t t = data_rows; t < block_rows; ++t) {
    const std::string encrypted_zeros =
        geometry.key.empty() ? zeros
                             : standin::MetadataService::XtsEncryptBlock(
                                   geometry.method, geometry.key, static_cast<uint32_t>(t), zeros);
    std::vector<std::string> coded;
    for (int32_t i = 0; i < k; ++i) {
      const int64_t j = t * k + i;
      // A block past the end codes as the encryption of zeros, as in the data's last row.
      if (j >= blocks) {
        coded.push_back(encrypted_zeros);
        continue;
      }
      const auto in_file = static_cast<size_t>(std::min(block, grown_size - j * block));
      const std::string at =
          (*stored)[static_cast<size_t>(i)].substr(static_cast<size_t>(t * block), in_file);
      coded.push_back(at == encrypted_zeros.substr(0, in_file) ? encrypted_zeros : zeros);
    }
    std::vector<std::string> parity(static_cast<size_t>(m), zeros);
    std::vector<uint8_t*> in;
    std::vector<uint8_t*> out;
    for (std::string& b : coded) in.push_back(reinterpret_cast<uint8_t*>(b.data()));
    for (std::string& p : parity) out.push_back(reinterpret_cast<uint8_t*>(p.data()));
    ec_encode_data(static_cast<int>(block), k, m, tables.data(), in.data(), out.data());
    for (int32_t i = 0; i < k; ++i) {
      expected[static_cast<size_t>(i)] += coded[static_cast<size_t>(i)];
    }
    for (int32_t p = 0; p < m; ++p) {
      expected[static_cast<size_t>(k + p)] += parity[static_cast<size_t>(p)];
    }
  }
  for (int32_t s = 0; s < k + m; ++s) {
    expected[static_cast<size_t>(s)].resize(static_cast<size_t>(lengths[static_cast<size_t>(s)]),
                                            '\0');
  }
  return expected;
}

}  // namespace

std::string CheckStoredStripes(const standin::StorageCluster& cluster,
                               const std::vector<int64_t>& devices,
                               const std::vector<std::string>& stripe_files,
                               const std::string& data, const CodedGeometry& geometry,
                               const std::set<int32_t>& skip, int64_t grown_size) {
  std::vector<std::string> stored;
  for (int32_t s = 0; s < geometry.k + geometry.m; ++s) {
    stored.push_back(skip.contains(s)
                         ? std::string()
                         : cluster.Contents(devices[static_cast<size_t>(s)],
                                            stripe_files[static_cast<size_t>(s)],
                                            geometry.object_size, geometry.block_size));
  }
  const std::vector<std::string> expected =
      grown_size > static_cast<int64_t>(data.size())
          ? ExpectedGrownStripeContents(data, geometry, grown_size, &stored)
          : ExpectedStripeContents(data, geometry);
  std::string problems;
  std::optional<int64_t> commit_id;
  for (int32_t s = 0; s < geometry.k + geometry.m; ++s) {
    if (skip.contains(s)) continue;
    const std::string& stored_bytes = stored[static_cast<size_t>(s)];
    const std::string& wanted = expected[static_cast<size_t>(s)];
    if (stored_bytes != wanted) {
      size_t at = 0;
      while (at < stored_bytes.size() && at < wanted.size() && stored_bytes[at] == wanted[at]) ++at;
      problems += " stripe " + std::to_string(s) + " holds " + std::to_string(stored_bytes.size()) +
                  " bytes, expected " + std::to_string(wanted.size()) + ", first difference at " +
                  std::to_string(at) + ";";
    }
    const osd::EcState state =
        cluster.EcState(devices[static_cast<size_t>(s)], stripe_files[static_cast<size_t>(s)]);
    if (state.dirty()) problems += " stripe " + std::to_string(s) + " is dirty;";
    if (!commit_id.has_value()) commit_id = state.commit_id();
    if (state.commit_id() != *commit_id) {
      problems += " stripe " + std::to_string(s) + " is at commit id " +
                  std::to_string(state.commit_id()) + ", another at " + std::to_string(*commit_id) + ";";
    }
  }
  return problems;
}

}  // namespace kelvane::testing
