// Shared pointers to protobuf messages that stay as they are: the message's default
// instance, owned by nobody, and whether a file layout carries segment keys, which must never
// be kept in a shared copy.
#pragma once

#include <algorithm>
#include <memory>

#include "metadata/FILEDATAMODEL.pb.h"

namespace kelvane {

// The default instance of `Message`, owned by nobody: a never-null start for a member that is
// replaced by shared parts of answers.
template <typename Message>
std::shared_ptr<const Message> UnownedDefaultInstance() {
  return {std::shared_ptr<const void>(), &Message::default_instance()};
}

// True when a segment of `layout` carries an encryption key.
inline bool HasSegmentKeys(const pbrpc::FileLayout& layout) {
  return std::any_of(layout.segment().begin(), layout.segment().end(),
                     [](const pbrpc::Segment& segment) { return segment.has_encryption_key(); });
}

}  // namespace kelvane
