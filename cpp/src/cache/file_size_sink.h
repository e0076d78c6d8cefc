// `FileSizeSink`: where a stripe's file-size records go on their way up to the file (stripe,
// segment, file segment). Implemented by the segment layer; the sink orders and absorbs what it
// receives, older records included. Implementations say which threads may call them.
#pragma once

#include "metadata/MRCHIGHLEVEL.pb.h"

namespace kelvane {

class FileSizeSink {
 public:
  virtual ~FileSizeSink() = default;
  // Marks the file's size as changed (a write whose answer carried no size); returns the
  // previous mark.
  virtual bool MarkFileSizeDirty() = 0;
  virtual void HandleNewFileSizeRecord(
      const pbrpc::UpdateFileSizeRequest_FileSizeRecord& record) = 0;
};

}  // namespace kelvane

namespace kelvane {

// `FileSizeSinkWithSource`: a receiver of file-size records that learns which part of its
// source sent each record: a segment hears from its stripes (by stripe number), the file from
// its segments (by segment start offset, through HandleNewDataStripeFileSizeRecord).
class FileSizeSinkWithSource {
 public:
  virtual ~FileSizeSinkWithSource() = default;
  virtual bool MarkFileSizeDirty() = 0;
  virtual void HandleNewDataStripeFileSizeRecord(
      int64_t source, const pbrpc::UpdateFileSizeRequest_FileSizeRecord& record) = 0;
  virtual void HandleNewCodingStripeFileSizeRecord(
      int64_t source, const pbrpc::UpdateFileSizeRequest_FileSizeRecord& record) = 0;
};

}  // namespace kelvane
