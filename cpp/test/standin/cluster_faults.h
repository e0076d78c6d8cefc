// `standin::ClusterFaults`: the fault commands of the stand-in cluster program, one text line
// each, applied to its Cluster:
//   down DEVICE       the storage device closes every connection without answering
//   up DEVICE         it answers again (ends "down" and "missing")
//   missing DEVICE    the device answers every call with ENTITY_NOT_FOUND, as for files it
//                     lacks
//   delay VOLUME MS   the volume's metadata service answers every call MS ms after it
//                     arrived (0: at once again)
//   prefetch VOLUME REGEX INDEX
//                     the volume's effective configuration names the file-name pattern
//                     REGEX (one word) with the number in group INDEX
//   opens VOLUME PATH how often the volume's metadata service opened the file PATH (from the
//                     volume's root, "/" separated) so far; answered "opens N"
//   wipe DEVICE       the device loses every stripe file it holds: it answers
//                     ENTITY_NOT_FOUND for them until one is made anew
//   corrupt DEVICE    one byte of the first stored data block of every stripe file on the
//                     device changes, its CRC kept; answered "ok <changed blocks>"
//   scramble DEVICE   one byte of the first stored data block of every stripe file on the
//                     device changes and its CRC with it (silent corruption: only a
//                     consistency check finds it; the CRC of the first coded volume's
//                     layout); answered "ok <changed blocks>"
//   unclean DEVICE    every stripe file on the device reports itself ungracefully closed;
//                     answered "ok <stripe files>"
//   refuse-truncates DEVICE
//                     the device answers every truncate with a retryable IO_ERROR ("up"
//                     or "clear" ends it)
//   move VOLUME FILE_ID STRIPE DEVICE
//                     stripe STRIPE of the file's first segment moves to the spare device
//                     DEVICE: its replica-set version and the layout version rise, and the
//                     device lacks the stripe file (ENTITY_NOT_FOUND) until it is rebuilt
//   expire-leases     every EC_LEASE lock ends, as after its lifetime
//   check VOLUME FILE_ID [LAID]
//                     whether the file's one coded segment holds what "lay" would lay for
//                     its current size, by an encode independent of the client (see
//                     coded_stripe_check.h): every stripe file on the first device of its
//                     replica set holds its data or parity blocks, is clean, and all share
//                     one commit id; answered "ok" or "error" and what differs. With LAID
//                     only the first LAID bytes hold the laid bytes: a truncate cut the
//                     file there and grew it to its size with holes, which read as zeros
//   lease VOLUME FILE_ID
//                     another client holds the EC lease of every stripe file of the file's
//                     first segment ("expire-leases" ends it)
//   caught-up VOLUME FILE_ID
//                     the segment offsets the file's update_file_size calls reported caught
//                     up so far; answered "ok" and " <offset>" per report
//   clear             every fault off
//   lay VOLUME PATH BYTES
//                     the file PATH (its directory must exist; created when missing) holds
//                     BYTES bytes (at most 64 MiB; byte i is i mod 251) laid over the devices
//                     with the volume's coded layout as another client wrote and committed
//                     them (MetadataService::LayCodedFile, commit id 1; LayEncryptedCodedFile
//                     for a volume whose layout is encrypted); answered
//                     "ok <file id>"
//   stripes VOLUME FILE_ID
//                     the stripe files of a file: "ok", then per stripe of every segment
//                     " <segment start>,<stripe> device=<id> size=<bytes>
//                     commit_id=<id> dirty=<0|1> leases=<n>" (the first device of its
//                     replica set; n: its unexpired EC_LEASE locks)
// DEVICE is a device id (1..devices), VOLUME a name given at construction. Each command but
// "opens" is answered "ok" or "error <why>"; a bad line changes nothing. Owns no faults of
// its own: it sets the cluster's device faults and reply delays, which it takes to be its alone.
// Not thread-safe; owned by the program's main thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "standin/storage_service.h"

namespace kelvane::standin {

class Cluster;
class MetadataService;

class ClusterFaults {
 public:
  // `cluster` must outlive this; `volume_uuids` maps the volume names to their UUIDs.
  ClusterFaults(Cluster* cluster, std::map<std::string, std::string> volume_uuids);

  // Applies one command line (without its newline); returns the answer.
  std::string Apply(std::string_view line);

 private:
  // Ends the device's faults; then, unless `kind` is none, sets that one for every call.
  std::string SetDeviceFault(std::string_view device,
                             std::optional<StorageCluster::FaultKind> kind);
  std::string Lay(std::string_view volume, const std::string& path, std::string_view bytes);
  std::string Delay(std::string_view volume, std::string_view milliseconds);
  std::string Prefetch(std::string_view volume, const std::string& regex, std::string_view index);
  std::string Opens(std::string_view volume, const std::string& path);
  std::string Check(std::string_view volume, std::string_view file_id,
                    std::optional<std::string_view> laid);
  std::string Lease(std::string_view volume, std::string_view file_id);
  std::string CaughtUp(std::string_view volume, std::string_view file_id);
  // The volume's metadata service and the file id named by the words; nothing, and `error`
  // set, when either is unknown.
  MetadataService* FileOf(std::string_view volume, std::string_view file_id, int64_t* id,
                          std::string* error);
  std::string Clear();
  std::string Wipe(std::string_view device);
  std::string Corrupt(std::string_view device);
  std::string Stripes(std::string_view volume, std::string_view file_id);
  std::string Scramble(std::string_view device);
  std::string Unclean(std::string_view device);
  std::string RefuseTruncates(std::string_view device);
  std::string Move(std::string_view volume, std::string_view file_id, std::string_view stripe,
                   std::string_view device);

  Cluster* const cluster_;
  const std::map<std::string, std::string> volume_uuids_;
};

}  // namespace kelvane::standin
