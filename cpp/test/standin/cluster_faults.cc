/*
 * Turns one text command into calls on a running Cluster and a one-line answer, so a test driver
 * can break devices, slow volumes, lay files and inspect what the devices store. Apply splits the
 * line and picks a handler by command word and argument count; the handler resolves volume names
 * through the fixed name-to-UUID map and parses numbers before it touches the cluster. Fault state
 * lives in the cluster's StorageCluster and metadata services, not here, so commands affect each
 * other only through them. Bad input comes back as "error ..." text, and handlers whose service
 * calls may throw turn the exception into such an answer.
 */
#include "standin/cluster_faults.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "standin/cluster.h"
#include "standin/coded_stripe_check.h"
#include "standin/metadata_service.h"

namespace kelvane::standin {
namespace {

// A day: longer than any test waits, short enough for every clock's arithmetic.
constexpr int64_t kMaxDelayMs = 24 * 3600 * 1000;
// The largest file "lay" makes: the program keeps one copy of it per device.
constexpr int64_t kMaxLaidBytes = int64_t{64} << 20;

// The whole word as a decimal number in [min, max]; false otherwise.
bool ParseNumber(std::string_view word, int64_t min, int64_t max, int64_t* value) {
  // std::from_chars takes a leading minus but no plus sign and no leading blanks, and reports an
  // error for an empty word or a value beyond int64_t.
  const char* end = word.data() + word.size();
  const auto [last, error] = std::from_chars(word.data(), end, *value);
  // The end pointer test refuses trailing text: for "12x" the parse stops at the x with 12 already
  // stored, and the result is false. A false result can therefore leave *value changed, so callers
  // must not use it then.
  return error == std::errc() && last == end && *value >= min && *value <= max;
}

}  // namespace

// Keeps the raw pointer without taking ownership, and a private copy of the map. The map is const,
// so a volume created later cannot be named in a command.
ClusterFaults::ClusterFaults(Cluster* cluster, std::map<std::string, std::string> volume_uuids)
    : cluster_(cluster), volume_uuids_(std::move(volume_uuids)) {}

// Dispatches on the command word and the number of words after it together. A known command with
// the wrong count matches no handler and falls through to the name list near the end, which only
// chooses the error text. A new command has to be added in both places, or a wrong count would be
// answered as an unknown command.
std::string ClusterFaults::Apply(std::string_view line) {
  std::istringstream input{std::string(line)};
  std::vector<std::string> words;
  // Extraction splits on whitespace, so repeated, leading and trailing blanks vanish and no
  // argument can contain a space. The words vector outlives the handler call, which is what keeps
  // the string_view arguments valid.
  for (std::string word; input >> word;) words.push_back(std::move(word));
  if (words.empty()) return "error empty command";
  const std::string& command = words[0];
  const size_t arguments = words.size() - 1;
  if (command == "down" && arguments == 1) {
    return SetDeviceFault(words[1], StorageCluster::FaultKind::kDeviceDown);
  }
  if (command == "missing" && arguments == 1) {
    return SetDeviceFault(words[1], StorageCluster::FaultKind::kError);
  }
  if (command == "up" && arguments == 1) return SetDeviceFault(words[1], std::nullopt);
  if (command == "lay" && arguments == 3) return Lay(words[1], words[2], words[3]);
  if (command == "delay" && arguments == 2) return Delay(words[1], words[2]);
  if (command == "clear" && arguments == 0) return Clear();
  if (command == "stripes" && arguments == 2) return Stripes(words[1], words[2]);
  if (command == "prefetch" && arguments == 3) return Prefetch(words[1], words[2], words[3]);
  if (command == "opens" && arguments == 2) return Opens(words[1], words[2]);
  if (command == "wipe" && arguments == 1) return Wipe(words[1]);
  if (command == "corrupt" && arguments == 1) return Corrupt(words[1]);
  if (command == "scramble" && arguments == 1) return Scramble(words[1]);
  if (command == "unclean" && arguments == 1) return Unclean(words[1]);
  if (command == "refuse-truncates" && arguments == 1) return RefuseTruncates(words[1]);
  if (command == "move" && arguments == 4) return Move(words[1], words[2], words[3], words[4]);
  // The two forms of "check" differ only in LAID: without it the handler gets nullopt and expects
  // laid bytes over the file's whole size.
  if (command == "check" && arguments == 2) return Check(words[1], words[2], std::nullopt);
  if (command == "check" && arguments == 3) return Check(words[1], words[2], words[3]);
  if (command == "lease" && arguments == 2) return Lease(words[1], words[2]);
  if (command == "caught-up" && arguments == 2) return CaughtUp(words[1], words[2]);
  if (command == "expire-leases" && arguments == 0) {
    // Selects by lock namespace over the whole storage cluster, so it ends leases of every file,
    // including those real clients hold, not just the ones "lease" planted.
    cluster_->storage().ExpireLocks(osd::Lock::EC_LEASE);
    return "ok";
  }
  if (command == "down" || command == "up" || command == "missing" || command == "delay" ||
      command == "prefetch" || command == "opens" || command == "clear" || command == "stripes" ||
      command == "lay" || command == "wipe" || command == "corrupt" || command == "expire-leases" ||
      command == "scramble" || command == "unclean" || command == "refuse-truncates" ||
      command == "move" || command == "check" || command == "lease" || command == "caught-up") {
    return "error wrong number of arguments to " + command;
  }
  return "error unknown command " + command;
}

// Shared by "down", "missing" and "up". The clear runs in each case, so "down" or "missing" also
// drops a truncate refusal set earlier on the same device, and "up" is the clear alone.
std::string ClusterFaults::SetDeviceFault(std::string_view device,
                                          std::optional<StorageCluster::FaultKind> kind) {
  int64_t id = 0;
  // Device ids start at 1: with three devices, 1 to 3 pass while 0 and 4 are refused. The check
  // comes before the clear, so a bad id leaves existing faults in place.
  if (!ParseNumber(device, 1, cluster_->storage().devices(), &id)) {
    return "error unknown device " + std::string(device);
  }
  // Clearing first keeps one fault per device however often it goes down.
  cluster_->storage().ClearFaults(id);
  if (kind.has_value()) {
    StorageCluster::Fault fault;
    fault.kind = *kind;
    fault.device_id = id;
    // A count of -1 puts no limit on how many calls the fault hits; it stays until the device's
    // faults are cleared.
    fault.count = -1;
    if (*kind == StorageCluster::FaultKind::kError) {
      fault.error_type = pbrpc::ENTITY_NOT_FOUND;
      fault.message = "No such stripe file";
    }
    cluster_->storage().AddFault(fault);
  }
  return "ok";
}

// Resolves the volume, size and parent directory before creating anything, then finds or creates
// the last path component and has the metadata service write its stripes. An existing file keeps
// its id and is laid over.
std::string ClusterFaults::Lay(std::string_view volume, const std::string& path,
                               std::string_view bytes) {
  const auto found = volume_uuids_.find(std::string(volume));
  MetadataService* metadata =
      found == volume_uuids_.end() ? nullptr : cluster_->metadata(found->second);
  if (metadata == nullptr) return "error unknown volume " + std::string(volume);
  int64_t size = 0;
  if (!ParseNumber(bytes, 0, kMaxLaidBytes, &size)) return "error bad size " + std::string(bytes);
  std::vector<std::string> names;
  std::istringstream components(path);
  // Empty components are skipped, so "/a//b" and "a/b" both give the names a and b. A path of
  // slashes only gives no names and is refused, since the root itself cannot be laid.
  for (std::string name; std::getline(components, name, '/');) {
    if (!name.empty()) names.push_back(std::move(name));
  }
  if (names.empty()) return "error bad path " + path;
  std::optional<int64_t> parent = MetadataService::kRootId;
  // Walks every component but the last: for "a/b/c" it looks up a in the root, then b in a, and
  // leaves c for the file. A failed lookup empties parent, which ends the loop before it could be
  // dereferenced again.
  for (size_t i = 0; parent.has_value() && i + 1 < names.size(); ++i) {
    parent = metadata->Lookup(*parent, names[i]);
  }
  if (!parent.has_value()) return "error no such directory for " + path;
  std::string data(static_cast<size_t>(size), '\0');
  // Check rebuilds the same pattern, so the two formulas must stay equal. Because 251 is no
  // divisor of a power of two, neighbouring blocks differ: at offset 4096 the byte is 4096 - 16 *
  // 251 = 80, not 0.
  for (int64_t i = 0; i < size; ++i) data[static_cast<size_t>(i)] = static_cast<char>(i % 251);
  std::optional<int64_t> id = metadata->Lookup(*parent, names.back());
  // Remembered before the create so that the failure path removes only a file this command made;
  // one that existed beforehand is never unlinked.
  const bool created = !id.has_value();
  try {
    // If CreateFile throws, the assignment does not happen and id stays empty, so the handler
    // below has nothing to unlink.
    if (created) id = metadata->CreateFile(*parent, names.back());
    // The volume's current layout picks the path: an encryption context means the stripes must
    // hold encrypted data, otherwise the plain bytes are coded directly.
    if (metadata->storage_layout().encryption_context.has_value()) {
      metadata->LayEncryptedCodedFile(&cluster_->storage(), found->second, *id, data, {});
    } else {
      metadata->LayCodedFile(&cluster_->storage(), found->second, *id, data);
    }
    return "ok " + std::to_string(*id);
  } catch (const std::exception& e) {
    // A refused line leaves no file behind.
    if (created && id.has_value()) metadata->Unlink(*parent, names.back());
    return std::string("error ") + e.what();
  }
}

std::string ClusterFaults::Delay(std::string_view volume, std::string_view milliseconds) {
  const auto found = volume_uuids_.find(std::string(volume));
  MetadataService* metadata =
      found == volume_uuids_.end() ? nullptr : cluster_->metadata(found->second);
  if (metadata == nullptr) return "error unknown volume " + std::string(volume);
  int64_t delay = 0;
  // The upper bound is 86,400,000 ms; a larger or negative value is refused, and the delay already
  // set stays.
  if (!ParseNumber(milliseconds, 0, kMaxDelayMs, &delay)) {
    return "error bad delay " + std::string(milliseconds);
  }
  metadata->SetReplyDelay(std::chrono::milliseconds(delay));
  return "ok";
}

std::string ClusterFaults::Prefetch(std::string_view volume, const std::string& regex,
                                    std::string_view index) {
  const auto found = volume_uuids_.find(std::string(volume));
  ManagementService* management =
      found == volume_uuids_.end() ? nullptr : cluster_->management(found->second);
  if (management == nullptr) return "error unknown volume " + std::string(volume);
  int64_t group = 0;
  // The bound makes the later narrowing to int32_t lossless. The regex itself is not examined
  // here, so "ok" says nothing about whether it is valid.
  if (!ParseNumber(index, 0, INT32_MAX, &group)) return "error bad index " + std::string(index);
  // Starts from an empty message, so the configuration handed over carries only the prefetch
  // fields and nothing from an earlier command.
  pbrpc::VolumeConfiguration configuration;
  configuration.mutable_prefetch_configuration()->set_file_name_regex(regex);
  configuration.mutable_prefetch_configuration()->set_regex_match_index(
      static_cast<int32_t>(group));
  management->SetConfiguration(configuration);
  return "ok";
}

std::string ClusterFaults::Opens(std::string_view volume, const std::string& path) {
  const auto found = volume_uuids_.find(std::string(volume));
  MetadataService* metadata =
      found == volume_uuids_.end() ? nullptr : cluster_->metadata(found->second);
  if (metadata == nullptr) return "error unknown volume " + std::string(volume);
  // The walk begins at the root and covers every component, the last included, so a path such as
  // "/" names the root directory itself and answers its count.
  std::optional<int64_t> id = MetadataService::kRootId;
  std::istringstream components(path);
  for (std::string name; id.has_value() && std::getline(components, name, '/');) {
    if (!name.empty()) id = metadata->Lookup(*id, name);
  }
  if (!id.has_value()) return "error no such file " + path;
  return "opens " + std::to_string(metadata->OpenCount(*id));
}

// Takes the layout from the metadata service, then asks the first device of each stripe's replica
// set about its stripe file. A file without segments is answered with a bare "ok".
std::string ClusterFaults::Stripes(std::string_view volume, std::string_view file_id) {
  const auto found = volume_uuids_.find(std::string(volume));
  MetadataService* metadata =
      found == volume_uuids_.end() ? nullptr : cluster_->metadata(found->second);
  if (metadata == nullptr) return "error unknown volume " + std::string(volume);
  int64_t id = 0;
  if (!ParseNumber(file_id, 1, std::numeric_limits<int64_t>::max(), &id)) {
    return "error bad file id " + std::string(file_id);
  }
  const std::string global_id = found->second + ":" + std::to_string(id);
  pbrpc::FileStorageDescriptor descriptor;
  try {
    descriptor = metadata->StorageDescriptor(found->second, id, /*writable=*/false);
  } catch (const std::exception& e) {
    return std::string("error ") + e.what();
  }
  std::string answer = "ok";
  StorageCluster& storage = cluster_->storage();
  for (const pbrpc::Segment& segment : descriptor.file_layout().segment()) {
    for (int s = 0; s < segment.stripe_size(); ++s) {
      // A stripe without a device is left out of the answer rather than reported as an error. The
      // index is still printed with each entry, so readers should go by it and not by position.
      if (segment.stripe(s).device_id_size() == 0) continue;
      const int64_t device = segment.stripe(s).device_id(0);
      const std::string stripe_file =
          global_id + "#" + std::to_string(segment.start_offset()) + "," + std::to_string(s);
      const osd::EcState state = storage.EcState(device, stripe_file);
      answer += " " + std::to_string(segment.start_offset()) + "," + std::to_string(s) +
                " device=" + std::to_string(device) +
                " size=" + std::to_string(storage.SizeRecord(device, stripe_file).size_in_bytes()) +
                " commit_id=" + std::to_string(state.commit_id()) +
                " dirty=" + (state.dirty() ? "1" : "0");
      // Counts only the EC_LEASE namespace, since the device may hold other locks on the same
      // stripe file.
      int32_t leases = 0;
      for (const osd::Lock& lock : storage.Locks(device, stripe_file)) {
        if (lock.lock_namespace() == osd::Lock::EC_LEASE) ++leases;
      }
      answer += " leases=" + std::to_string(leases);
    }
  }
  return answer;
}

std::string ClusterFaults::Wipe(std::string_view device) {
  int64_t id = 0;
  if (!ParseNumber(device, 1, cluster_->storage().devices(), &id)) {
    return "error unknown device " + std::string(device);
  }
  cluster_->storage().LoseFiles(id);
  return "ok";
}

// Needs no layout, unlike Scramble, because the stored CRC is left as it is and no new one has to
// be computed.
std::string ClusterFaults::Corrupt(std::string_view device) {
  int64_t id = 0;
  if (!ParseNumber(device, 1, cluster_->storage().devices(), &id)) {
    return "error unknown device " + std::string(device);
  }
  return "ok " + std::to_string(cluster_->storage().CorruptFirstBlocks(id));
}

std::string ClusterFaults::Scramble(std::string_view device) {
  int64_t id = 0;
  if (!ParseNumber(device, 1, cluster_->storage().devices(), &id)) {
    return "error unknown device " + std::string(device);
  }
  // These defaults apply when no named volume has a coded layout. Otherwise the loop takes the
  // first match in the map's order, which is by volume name: with coded volumes "a" and "b", the
  // values come from "a".
  int32_t block_size = StorageCluster::kDefaultBlockSize;
  int32_t crc_method = pbrpc::OnDiskFormat::CRC_32C;
  for (const auto& [name, uuid] : volume_uuids_) {
    MetadataService* metadata = cluster_->metadata(uuid);
    if (metadata == nullptr) continue;
    const MetadataService::StorageLayout layout = metadata->storage_layout();
    // A layout counts as coded if its first segment has code stripes; volumes without segments or
    // with none of these are passed over.
    if (layout.segments.empty() || layout.segments[0].code_stripe_count == 0) continue;
    block_size = layout.segments[0].block_size;
    crc_method = layout.segments[0].crc_method;
    break;
  }
  return "ok " + std::to_string(cluster_->storage().ScrambleFirstBlocks(id, crc_method, block_size));
}

// Marks the stored stripe files directly and adds no Fault entry, so it does not go through the
// fault list that "down" and "missing" use.
std::string ClusterFaults::Unclean(std::string_view device) {
  int64_t id = 0;
  if (!ParseNumber(device, 1, cluster_->storage().devices(), &id)) {
    return "error unknown device " + std::string(device);
  }
  return "ok " + std::to_string(cluster_->storage().MarkUngracefullyClosed(id));
}

std::string ClusterFaults::RefuseTruncates(std::string_view device) {
  int64_t id = 0;
  if (!ParseNumber(device, 1, cluster_->storage().devices(), &id)) {
    return "error unknown device " + std::string(device);
  }
  // Limited to the truncate procedure, so it leaves the device's other calls alone. It is added
  // without clearing first, unlike in SetDeviceFault, so faults already set on the device remain
  // beside it.
  StorageCluster::Fault fault;
  fault.device_id = id;
  fault.proc_id = StorageCluster::kTruncateProcId;
  fault.count = -1;
  fault.error_type = pbrpc::IO_ERROR;
  fault.message = "The device cannot truncate now";
  cluster_->storage().AddFault(fault);
  return "ok";
}

// Only the first segment can be moved, and the new replica set consists of the one device given.
// All words are parsed before the descriptor is fetched, so a malformed one changes nothing.
std::string ClusterFaults::Move(std::string_view volume, std::string_view file_id,
                                std::string_view stripe, std::string_view device) {
  const auto found = volume_uuids_.find(std::string(volume));
  MetadataService* metadata =
      found == volume_uuids_.end() ? nullptr : cluster_->metadata(found->second);
  if (metadata == nullptr) return "error unknown volume " + std::string(volume);
  int64_t id = 0;
  int64_t stripe_no = 0;
  int64_t device_id = 0;
  if (!ParseNumber(file_id, 1, std::numeric_limits<int64_t>::max(), &id)) {
    return "error bad file id " + std::string(file_id);
  }
  if (!ParseNumber(stripe, 0, 255, &stripe_no)) return "error bad stripe " + std::string(stripe);
  if (!ParseNumber(device, 1, cluster_->storage().devices(), &device_id)) {
    return "error unknown device " + std::string(device);
  }
  try {
    const pbrpc::FileStorageDescriptor descriptor =
        metadata->StorageDescriptor(found->second, id, /*writable=*/false);
    if (descriptor.file_layout().segment_size() == 0) return "error the file has no segment";
    // The stripe file's name contains the segment's start offset, so it is read from the
    // descriptor rather than taken to be 0.
    const int64_t start = descriptor.file_layout().segment(0).start_offset();
    // The layout changes first and the device's file is dropped after it. The drop matters if the
    // target held this stripe earlier, for instance after moving it away and back: its old file
    // would otherwise pass for a rebuilt one.
    metadata->MoveStripe(id, 0, static_cast<int32_t>(stripe_no), {device_id});
    // The spare device holds nothing of the stripe until a rebuild makes its file.
    cluster_->storage().LoseFile(device_id, found->second + ":" + std::to_string(id) + "#" +
                                                std::to_string(start) + "," +
                                                std::to_string(stripe_no));
  } catch (const std::exception& e) {
    return std::string("error ") + e.what();
  }
  return "ok";
}

// Common front end of Lease, CaughtUp and Check. A non-null result means the volume name is in the
// map and the id is a positive number; it does not mean that the file exists, which callers find
// out from their own calls.
MetadataService* ClusterFaults::FileOf(std::string_view volume, std::string_view file_id,
                                       int64_t* id, std::string* error) {
  const auto found = volume_uuids_.find(std::string(volume));
  MetadataService* metadata =
      found == volume_uuids_.end() ? nullptr : cluster_->metadata(found->second);
  if (metadata == nullptr) {
    *error = "error unknown volume " + std::string(volume);
    return nullptr;
  }
  if (!ParseNumber(file_id, 1, std::numeric_limits<int64_t>::max(), id)) {
    *error = "error bad file id " + std::string(file_id);
    return nullptr;
  }
  return metadata;
}

std::string ClusterFaults::Lease(std::string_view volume, std::string_view file_id) {
  int64_t id = 0;
  std::string error;
  MetadataService* metadata = FileOf(volume, file_id, &id, &error);
  if (metadata == nullptr) return error;
  // Cannot throw, because FileOf has just found the same name in the map, which never changes.
  const std::string uuid = volume_uuids_.at(std::string(volume));
  pbrpc::FileStorageDescriptor descriptor;
  try {
    descriptor = metadata->StorageDescriptor(uuid, id, /*writable=*/false);
  } catch (const std::exception& e) {
    return std::string("error ") + e.what();
  }
  if (descriptor.file_layout().segment_size() == 0) return "error the file has no segment";
  const pbrpc::Segment& segment = descriptor.file_layout().segment(0);
  const osd::Lock lease =
      MakeLock("another-client/1:1", 0, -1, /*exclusive=*/true, osd::Lock::EC_LEASE);
  for (int s = 0; s < segment.stripe_size(); ++s) {
    // Plants the lease on every device of each replica set, while Stripes reports only the first.
    // The same lock owner is used throughout, so all stripe files appear held by one client.
    for (int64_t device : segment.stripe(s).device_id()) {
      cluster_->storage().PutLock(device,
                                  uuid + ":" + std::to_string(id) + "#" +
                                      std::to_string(segment.start_offset()) + "," +
                                      std::to_string(s),
                                  lease);
    }
  }
  return "ok";
}

std::string ClusterFaults::CaughtUp(std::string_view volume, std::string_view file_id) {
  int64_t id = 0;
  std::string error;
  MetadataService* metadata = FileOf(volume, file_id, &id, &error);
  if (metadata == nullptr) return error;
  std::string answer = "ok";
  // With no reports the answer is a bare "ok"; reports for offsets 0 and 4096 give "ok 0 4096".
  for (int64_t offset : metadata->CaughtUpSegments(id)) answer += " " + std::to_string(offset);
  return answer;
}

// Works in three steps: derive the coding geometry from the file's segment, rebuild the bytes that
// Lay would have written, and let CheckStoredStripes compare the devices' contents against them.
// The early returns refuse layouts that the comparison is not set up for.
std::string ClusterFaults::Check(std::string_view volume, std::string_view file_id,
                                 std::optional<std::string_view> laid) {
  int64_t id = 0;
  std::string error;
  MetadataService* metadata = FileOf(volume, file_id, &id, &error);
  if (metadata == nullptr) return error;
  const auto found = volume_uuids_.find(std::string(volume));
  // Without LAID the limit is the largest laid size, and since bigger files are refused below, the
  // minimum taken there is then simply the file size.
  int64_t laid_bytes = kMaxLaidBytes;
  if (laid.has_value() && !ParseNumber(*laid, 0, kMaxLaidBytes, &laid_bytes)) {
    return "error bad size " + std::string(*laid);
  }
  const std::optional<pbrpc::Stat> stat = metadata->GetStat(id);
  if (!stat.has_value()) return "error no such file " + std::string(file_id);
  pbrpc::FileStorageDescriptor descriptor;
  try {
    descriptor = metadata->StorageDescriptor(found->second, id, /*writable=*/false);
  } catch (const std::exception& e) {
    return std::string("error ") + e.what();
  }
  if (descriptor.file_layout().segment_size() != 1) {
    return "error the file has not one segment";
  }
  const pbrpc::Segment& segment = descriptor.file_layout().segment(0);
  testing::CodedGeometry geometry;
  geometry.k = segment.distribution().data_stripe_count();
  geometry.m = segment.distribution().code_stripe_count();
  geometry.block_size = segment.on_disk_format().block_size_bytes();
  geometry.object_size = segment.on_disk_format().object_size_bytes();
  // The stripe count must equal data plus code stripes, so 4 data and 2 code stripes need exactly
  // 6. A start offset of 0 is required because the stripe file names below are built with "#0,".
  if (geometry.m <= 0 || geometry.k <= 0 || segment.stripe_size() != geometry.k + geometry.m ||
      segment.start_offset() != 0 || geometry.block_size <= 0 ||
      segment.distribution().striping_method() != pbrpc::DistributionSchema::BLOCK_LEVEL) {
    return "error the segment at 0 is not a block-level coded segment";
  }
  const std::optional<pbrpc::FileEncryptionContext> context =
      metadata->storage_layout().encryption_context;
  // Key and method are filled in only for an encrypted layout: the key comes from the segment, the
  // method from the volume's context. Without a context the geometry keeps its defaults.
  if (context.has_value()) {
    geometry.key = segment.encryption_key().segment_key();
    geometry.method = context->file_encryption_method();
  }
  const int64_t size = static_cast<int64_t>(stat->posix_attrs().size());
  // Tested before the buffer is allocated, which bounds its size at 64 MiB whatever size the file
  // claims.
  if (size > kMaxLaidBytes) return "error the file is larger than a laid file";
  // Holds only the laid prefix; the full size is passed separately to the comparison. For a size
  // of 10000 and LAID 4096, data has 4096 bytes and the remaining 5904 are expected to be a hole.
  // A LAID beyond the size is cut down to the size.
  std::string data(static_cast<size_t>(std::min(size, laid_bytes)), '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
  const std::string global_id = found->second + ":" + std::to_string(id);
  std::vector<int64_t> devices;
  std::vector<std::string> stripe_files;
  for (int s = 0; s < segment.stripe_size(); ++s) {
    // One stripe without a device fails the whole check, where Stripes would skip it, because
    // devices and stripe_files must stay parallel with one entry per stripe.
    if (segment.stripe(s).device_id_size() == 0) {
      return "error stripe " + std::to_string(s) + " has no device";
    }
    devices.push_back(segment.stripe(s).device_id(0));
    stripe_files.push_back(global_id + "#0," + std::to_string(s));
  }
  try {
    const std::string problems =
        testing::CheckStoredStripes(cluster_->storage(), devices, stripe_files, data, geometry,
                                    /*skip=*/{}, size);
    return problems.empty() ? "ok" : "error" + problems;
  } catch (const std::exception& e) {
    return std::string("error ") + e.what();
  }
}

// Resets device faults and reply delays and makes no call that restores wiped, corrupted or moved
// stripes, ends leases or takes back a prefetch configuration. A volume whose metadata service is
// not found is passed over.
std::string ClusterFaults::Clear() {
  cluster_->storage().ClearFaults();
  for (const auto& [name, uuid] : volume_uuids_) {
    if (MetadataService* metadata = cluster_->metadata(uuid)) {
      metadata->SetReplyDelay(std::chrono::milliseconds(0));
    }
  }
  return "ok";
}

}  // namespace kelvane::standin
