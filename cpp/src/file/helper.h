// Free functions that the volume, the file layer, the inode operations and the path adapter
// share: parsing the global file id that the metadata service puts into access capabilities
// ("<volume uuid>:<file id>"), the last component of a path, the check of an open answer's
// storage descriptor, and a neutral Stat for attribute updates. Their inputs come from
// service answers and adapters, so malformed ones are rejected with exceptions, never with a
// fatal assertion. Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"

namespace kelvane {

// (volume, file id) of "<volume>:<file id>". The file id is a decimal number after optional
// white space; anything after it is ignored. Throws PosixErrorException(EIO) "Not a valid
// global file id: <id>" unless there is exactly one ':' and the number fits 64 bits.
std::pair<std::string, uint64_t> ExtractGlobalFileId(const std::string& global_file_id);
// The file id alone; throws as ExtractGlobalFileId.
uint64_t ExtractFileIdFromGlobalFileId(const std::string& global_file_id);
// The file id of the capability's global file id; throws as ExtractGlobalFileId.
uint64_t ExtractFileIdFromCapability(const pbrpc::FileAccessCapability& capability);

// The last component of `path`: "/" for "/", the whole path when it has no '/'. Throws
// PosixErrorException(EINVAL) for an empty path or one that ends in '/'.
std::string GetBasename(const std::string& path);

// Validates the storage descriptor of an open answer. Without `allow_incomplete`, a
// descriptor without file layout (a file not completely mirrored yet) fails with
// PosixErrorException(EIO) "File is not completely mirrored.". A descriptor whose capability
// lacks the global file id, signature, expiry or access mode, or whose layout has no segment,
// a segment without stripe or a stripe without device, fails with KelvaneException
// "Incomplete open file format".
void CheckFileStorageDescriptor(const pbrpc::FileStorageDescriptor& descriptor,
                                bool allow_incomplete);

// Sets every attribute an attribute update may carry to a neutral value (nlinks 1, empty
// owner and group, an empty ACL, zeros elsewhere), each marked present, so that the caller
// overwrites only what it changes.
void InitializeSetAttrStat(pbrpc::Stat* stat);

}  // namespace kelvane
