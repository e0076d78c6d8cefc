// The geometry of the coded tests' files (CodedGeometry's defaults): 4 data and 2 coding
// stripes of 32 KiB objects in 4 KiB blocks, one segment of 16 rows.
#pragma once

#include <cstdint>

namespace kelvane::testing::coded_geometry {

inline constexpr int32_t kK = 4;
inline constexpr int32_t kM = 2;
inline constexpr int32_t kN = kK + kM;
inline constexpr int32_t kB = 4096;
inline constexpr int32_t kBlockRows = 8;
inline constexpr int64_t kObject = kBlockRows * kB;          // 8 block rows
inline constexpr int64_t kRowBytes = kK * kObject;           // 128 KiB of file data per row
inline constexpr int64_t kSegment = 16 * kRowBytes;

}  // namespace kelvane::testing::coded_geometry
