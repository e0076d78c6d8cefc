// A plain file with one coded segment (4 + 2 stripes) on the stand-in devices: what the coded
// segment's truncate, catch-up, rebuild, maintenance and consistency tests reach it through.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "ec/ec_state_holder.h"
#include "file/coded_segment.h"
#include "file/coded_test_geometry.h"
#include "file/plain_file_fixture.h"
#include "io/file_segment.h"
#include "standin/coded_stripe_check.h"
#include "standin/metadata_service.h"
#include "standin/storage_service.h"
#include "threads/mutex.h"

namespace kelvane::testing {

class CodedSegmentFixture : public PlainFileFixture {
 protected:
  static constexpr int32_t kCodedStripes = coded_geometry::kN;

  // No fault outlives its test, and the test's file closes cleanly.
  void TearDown() override {
    cluster_.ClearFaults();
    if (file() != nullptr) {
      EXPECT_EQ(CloseFile(), "");
    }
  }

  // The coded segment at offset 0, or null before it exists.
  CodedSegment* segment() {
    ReaderLock lock(file()->layout_lock_for_testing());
    FileSegment* found = file()->FindSegment(0).second;
    if (found == nullptr) return nullptr;
    return dynamic_cast<CodedSegment*>(found->base_segment());
  }
  // The layout of the tests' files: one coded segment of 16 rows, 4 + 2 stripes of 32 KiB
  // objects in 4 KiB blocks (CodedGeometry's defaults), encrypted with `key` when it is set.
  static standin::MetadataService::StorageLayout CodedLayout(const std::string& key = "") {
    const CodedGeometry geometry;
    const int64_t row = int64_t{geometry.k} * geometry.object_size;
    standin::MetadataService::StorageLayout layout = MakeLayout(
        1, 16 * row, geometry.k, 1, geometry.object_size, geometry.block_size);
    layout.segments[0].code_stripe_count = geometry.m;
    layout.segments[0].required_code_stripe_writes = 1;
    layout.ec_version = 2;
    if (!key.empty()) {
      layout.segments[0].persistent_format = pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH;
      layout.segments[0].encryption_key = key;
      pbrpc::FileEncryptionContext context;
      context.set_key_owner(pbrpc::FileEncryptionContext::SYSTEM);
      context.set_file_encryption_method(geometry.method);
      layout.encryption_context = context;
    }
    return layout;
  }
  // The geometry the stored stripes are checked against, with CodedLayout's `key`.
  static CodedGeometry CodedGeometryWithKey(const std::string& key = "") {
    CodedGeometry geometry;
    geometry.key = key;
    return geometry;
  }
  // The bit mask of `stripes`, as rebuilds take them.
  static int64_t StripeMask(const std::vector<int32_t>& stripes) {
    int64_t mask = 0;
    for (int32_t s : stripes) mask |= int64_t{1} << s;
    return mask;
  }

  EcStateHolder* state() { return segment()->ec_state_holder(); }
  int64_t DeviceOf(int32_t stripe) const { return StripeDevices(0, stripe).at(0); }
  std::vector<int64_t> Devices() const {
    std::vector<int64_t> devices;
    for (int32_t s = 0; s < kCodedStripes; ++s) devices.push_back(DeviceOf(s));
    return devices;
  }
  std::vector<std::string> StripeFiles() const {
    std::vector<std::string> files;
    for (int32_t s = 0; s < kCodedStripes; ++s) files.push_back(StripeFileId(0, s));
    return files;
  }
  // Empty when the file reads back as `expected` with the devices of `lost` answering that
  // they lack the stripe.
  std::string ReadsBack(const std::string& expected, const std::set<int32_t>& lost = {}) {
    for (int32_t s : lost) {
      standin::StorageCluster::Fault fault;
      fault.device_id = DeviceOf(s);
      fault.count = -1;
      fault.error_type = pbrpc::ENTITY_NOT_FOUND;
      cluster_.AddFault(fault);
    }
    std::string got;
    const int64_t size = static_cast<int64_t>(expected.size());
    const int64_t result = Read(0, size, &got);
    cluster_.ClearFaults();
    if (result != size) return "read " + std::to_string(result) + " " + last_exception();
    if (got != expected) return "the bytes differ";
    return "";
  }
};

}  // namespace kelvane::testing
