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

std::string CheckStoredStripes(const standin::StorageCluster& cluster,
                               const std::vector<int64_t>& devices,
                               const std::vector<std::string>& stripe_files,
                               const std::string& data, const CodedGeometry& geometry,
                               const std::set<int32_t>& skip) {
  const std::vector<std::string> expected = ExpectedStripeContents(data, geometry);
  std::string problems;
  std::optional<int64_t> commit_id;
  for (int32_t s = 0; s < geometry.k + geometry.m; ++s) {
    if (skip.contains(s)) continue;
    const std::string stored = cluster.Contents(devices[static_cast<size_t>(s)],
                                                stripe_files[static_cast<size_t>(s)],
                                                geometry.object_size, geometry.block_size);
    const std::string& wanted = expected[static_cast<size_t>(s)];
    if (stored != wanted) {
      size_t at = 0;
      while (at < stored.size() && at < wanted.size() && stored[at] == wanted[at]) ++at;
      problems += " stripe " + std::to_string(s) + " holds " + std::to_string(stored.size()) +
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
