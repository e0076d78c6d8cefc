// Feeds arbitrary bytes as a storage service's read answer (a block list and a data part) to
// the block checksummer, delivering into a direct read's buffer. Nothing may end the process:
// the only exception that may leave is the I/O error of a refused answer, and a taken answer
// reports a byte count or -1 for a CRC mismatch.
//
// Input: byte 0 chooses the configuration, bytes 1-2 the range (begin block and size in
// quarter blocks), byte 3 the blocks already present, bytes 4-5 (little-endian) the length of
// the serialized block list that follows; the rest is the data part.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/kelvane_exception.h"
#include "cache/block_marker.h"
#include "cache/cache_configuration.h"
#include "cache/storage_io.h"
#include "data/STORAGESERVICE.pb.h"
#include "fuzz_support.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "net/buffer_view.h"

namespace {

using kelvane::fuzz::Require;

constexpr size_t kHeaderSize = 6;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeaderSize) return 0;
  const uint8_t choices = data[0];
  const size_t list_size = data[4] | (size_t{data[5]} << 8);
  if (list_size > size - kHeaderSize) return 0;
  osd::ReadResponse response;
  if (!response.ParseFromArray(data + kHeaderSize, static_cast<int>(list_size))) return 0;

  // Bits 0-1: CRC method 1, 2 or 3 (0 counts as 3); bit 2: stored block lengths; bit 3: file
  // key (encrypted with stored lengths); bit 4: 4 KiB blocks, else 512 bytes; bit 5: data in
  // place; bit 6: only every other listed block is requested; bit 7: blocks already present.
  const int32_t crc_method = (choices & 3) == 0 ? 3 : (choices & 3);
  const bool persistent = (choices & 4) != 0;
  const bool has_key = persistent && (choices & 8) != 0;
  const int32_t block_size = (choices & 16) != 0 ? 4096 : 512;
  const bool data_in_place = (choices & 32) != 0;
  const bool with_requested = (choices & 64) != 0;
  const bool with_present = (choices & 128) != 0;

  kelvane::pbrpc::IoPolicy policy;
  policy.set_enable_client_checksum_verification_after_read(true);
  kelvane::CacheConfiguration config(policy, false, 0, has_key);
  kelvane::pbrpc::OnDiskFormat format;
  format.set_crc_method(static_cast<kelvane::pbrpc::OnDiskFormat::CrcMethod>(crc_method));
  format.set_persistent_format(persistent ? kelvane::pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH
                                          : kelvane::pbrpc::V2_METADATA_HEADER_4K);
  config.ApplyOnDiskFormat(format);

  const int64_t quarter = block_size / 4;
  const int64_t range_begin = (data[1] & 0x0F) * quarter;
  const int64_t range_size = (1 + (data[2] & 0x3F)) * quarter;
  std::vector<uint8_t> destination(static_cast<size_t>(range_size), 0xAA);
  const kelvane::BufferView target_view =
      kelvane::BufferView::ForceWrap(destination.data(), range_size);
  kelvane::DirectReadTarget target(block_size, range_begin, &target_view);

  std::vector<uint8_t> payload(data + kHeaderSize + list_size, data + size);
  kelvane::BufferView payload_view;
  if (!payload.empty()) {
    payload_view =
        kelvane::BufferView::ForceWrap(payload.data(), static_cast<int64_t>(payload.size()));
  }

  std::vector<int32_t> requested;
  for (int i = 0; i < response.block_metadata_size(); i += 2) {
    const int32_t block_no = response.block_metadata(i).block_number();
    if (requested.empty() || block_no > requested.back()) requested.push_back(block_no);
  }

  const int64_t marker_blocks = (range_size + block_size - 1) / block_size;
  kelvane::BlockMarker marker(marker_blocks * block_size, block_size);
  for (int64_t b = 0; b < marker_blocks && b < 8; ++b) {
    if ((data[3] >> b) & 1) marker.MarkSingleBlock(static_cast<int32_t>(b));
  }
  kelvane::BlockMarkerView present = marker.CreateView(kelvane::Range(0, range_size));

  const kelvane::BlockChecksummer checksummer(block_size, &config);
  std::string error_text;
  try {
    const int64_t result = checksummer.Process(
        payload_view, response.block_metadata(), with_requested ? &requested : nullptr, &target,
        data_in_place, with_present ? &present : nullptr, &error_text);
    Require(result >= -1, "a byte count or -1");
    Require(result != -1 || error_text.starts_with("CRC mismatch of read data,"),
            "a mismatch says so");
  } catch (const kelvane::ErrorResponseException&) {
  }
  return 0;
}
