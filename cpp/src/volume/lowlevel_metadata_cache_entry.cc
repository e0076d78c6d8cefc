/*
 * Keeps what the client knows about one file or directory: a merged stat with its extended
 * attributes and ACL, access results, links, and the state left by the client's own writes.
 * Answers of the service are merged in and stamped per part; a read is served only if the asking
 * user obtained that part and its stamp is still fresh. Local changes patch the cached parts and
 * move last_change_ forward, which lets UpdateStat drop a prefetched answer that predates them. No
 * method here takes a lock, so callers must serialize access to an entry. Invalidation resets
 * stamps, user flags and the listing but keeps the stat object and the links, and pinned entries
 * are exempt from eviction.
 */
#include "volume/lowlevel_metadata_cache_entry.h"

#include <algorithm>

#include "base/kelvane_exception.h"
#include "file/stat_utils.h"
#include "time/clock.h"
#include "util/logging.h"
#include "volume/metadata_cache_metrics.h"
#include "volume/metadata_cache_options.h"
#include "volume/metadata_cache_trace.h"

namespace kelvane {

namespace {

// The file type is the top four bits of the mode, compared as a whole. Mode 0x41ED gives 0x4000, a
// directory; a block device gives 0x6000, which contains the directory bit, so testing that single
// bit would not be enough.
constexpr int32_t kDirectoryModeMask = 0xF000;
constexpr int32_t kDirectoryMode = 0x4000;

bool IsDirectory(const pbrpc::PosixAttributes& posix) {
  return (posix.mode() & kDirectoryModeMask) == kDirectoryMode;
}

}  // namespace

// Wall-clock milliseconds, used for the cached-at stamps and comparable with ctimes sent by the
// service. Not comparable with SteadyNowNs().
int64_t LowlevelStatCacheEntry::NowMs() { return Clock::Get()->GetRealtimeCoarseMillis(); }

// Steady nanoseconds, used only for last_change_, so that wall-clock adjustments cannot reorder a
// local change and a prefetch.
int64_t LowlevelStatCacheEntry::SteadyNowNs() { return Clock::Get()->SteadyCoarseNow(); }

// Adds bits to the user's record and never clears any, so that obtaining the ACL does not forget
// that the same user already obtained the stat. Each user has at most one record.
void LowlevelStatCacheEntry::SetUserFlags(const std::string& user, uint8_t bits) {
  for (auto& [name, flags] : user_flags_) {
    if (name == user) {
      flags |= bits;
      return;
    }
  }
  user_flags_.emplace_back(user, bits);
}

// Drops the flags of everybody but this user, whose own flags survive. The cached data stays, but
// other users must obtain it again before it is served to them.
void LowlevelStatCacheEntry::ResetOtherUsers(const std::string& user) {
  std::erase_if(user_flags_, [&user](const auto& item) { return item.first != user; });
}

uint8_t LowlevelStatCacheEntry::GetUserFlags(const std::string& user) const {
  for (const auto& [name, flags] : user_flags_) {
    if (name == user) return flags;
  }
  return 0;
}

// ---- Stat ----

void LowlevelStatCacheEntry::UpdateStat(const std::string& volume_uuid, const std::string& user,
                                        const std::string& name, const pbrpc::Stat& stat,
                                        file_id_t parent_id, bool reset_other_users,
                                        uint32_t changed_attributes, const std::string& parent_path,
                                        std::string* path_out, std::string* name_out,
                                        bool exclude_posix_attrs, bool exclude_xattrs,
                                        bool exclude_acl, int64_t prefetch_time_ns) {
  // A prefetch time of 0 marks an answer that is not subject to this check. Equality also drops
  // the answer, because a coarse clock cannot tell which of two equal times came first: with
  // last_change_ at 500, a prefetch from 500 is dropped and one from 501 is taken.
  if (prefetch_time_ns != 0 && prefetch_time_ns <= last_change_) {
    GetMetadataCacheMetrics().prefetch_stat_dropped_concurrent_modification.Increment();
    return;
  }
  // The service's answer is faulty; storing part of it would serve attributes that every
  // later merge of a write answer refuses.
  if (!stat.has_system_attrs()) {
    KLOG_ERROR << "Mandatory attributes missing " << volume_uuid << " " << stat.ShortDebugString();
    return;
  }
  CountUse();

  // A file can have several links, so each new parent and name pair is added to the known ones; a
  // repeated pair is not stored twice. Without a parent id or a name there is no link to learn.
  if (parent_id.get() != 0 && !name.empty()) {
    std::pair<file_id_t, std::string> link(parent_id, name);
    if (std::find(links_.begin(), links_.end(), link) == links_.end()) {
      links_.push_back(std::move(link));
    }
  }

  if (!stat_) stat_ = std::make_unique<pbrpc::Stat>();
  stat_->set_file_id(stat.file_id());
  // An answer without a snapshot version leaves the earlier one in place.
  if (stat.has_snapshot_version()) stat_->set_snapshot_version(stat.snapshot_version());

  // Must run before the posix attributes are overwritten below, since it compares the new mtime
  // with the cached one. A later mtime means the directory's contents changed, so its listing is
  // dropped; an equal second keeps it.
  if (!exclude_posix_attrs && stat_->has_posix_attrs() && IsDirectory(stat.posix_attrs()) &&
      stat.posix_attrs().mtime_s() > stat_->posix_attrs().mtime_s()) {
    GetMetadataCacheMetrics().mtime_invalidates_dentries.Increment();
    InvalidateDirEntries();
  }
  *stat_->mutable_posix_attrs() = stat.posix_attrs();
  *stat_->mutable_system_attrs() = stat.system_attrs();
  // Older services still send the device number of the retired layout; it is kept as sent.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  if (stat.has_obsolete_dev()) stat_->set_obsolete_dev(stat.obsolete_dev());
#pragma GCC diagnostic pop

  // One reading stamps all parts of this answer, so they expire together.
  const int64_t now = NowMs();
  stat_cached_at_ = now;
  if (!exclude_xattrs) {
    if (stat.has_xattrs()) {
      *stat_->mutable_xattrs() = stat.xattrs();
    } else {
      // An answer that includes this part but carries no attributes means there are none. Clearing
      // the old ones and still stamping the part makes that absence a cached result.
      stat_->clear_xattrs();
    }
    xattrs_cached_at_ = now;
    SetUserFlags(user, kUserFlagXattrs);
  }
  if (!exclude_acl) {
    if (stat.has_acl()) {
      *stat_->mutable_acl() = stat.acl();
    } else {
      stat_->clear_acl();
    }
    acl_cached_at_ = now;
    SetUserFlags(user, kUserFlagAcl);
  }

  // A stat answering this client's own change carries a ctime the client knows; any other
  // later ctime may come from another host.
  if (changed_attributes != 0 || known_ctime_ms_ == -1) {
    // Seconds become milliseconds to match NowMs(). Without a ctime in the answer the current time
    // stands in, so that only later ctimes count as remote changes.
    known_ctime_ms_ = stat.has_posix_attrs() && stat.posix_attrs().has_ctime_s()
                          ? stat.posix_attrs().ctime_s() * 1000
                          : now;
    internal::TraceMetadataCacheUpdateStatAndSetKnownCtime(stat.file_id(), known_ctime_ms_);
    // The answer now defines the mtime, so GetStatCopy must stop lifting it to that of an earlier
    // write.
    write_mtime_ns_ = 0;
  } else {
    internal::TraceMetadataCacheUpdateStat(stat.file_id(), known_ctime_ms_,
                                           stat.posix_attrs().ctime_s() * 1000);
  }

  if (!name.empty()) {
    // The root needs its own case: "/" and "a" give "/a", while "/x" and "a" give "/x/a". An empty
    // parent path leaves the earlier path_ as it was.
    if (!parent_path.empty()) path_ = parent_path == "/" ? "/" + name : parent_path + "/" + name;
    name_ = name;
  } else if (stat.file_id() == kRootDirectoryId) {
    path_ = "/";
  }
  if (name_out != nullptr) *name_out = name_;
  if (path_out != nullptr && !path_.empty()) *path_out = path_;

  // Runs before the final flags are set but keeps this user's record, so the xattr and ACL flags
  // set above are not lost.
  if (reset_other_users) ResetOtherUsers(user);
  SetUserFlags(user, kUserFlagLookup | kUserFlagStat);
}

// Decides whether the requested parts can be served to this user; GetStatCopy and GetStatIds share
// it so that both follow the same rules. Excluded parts need neither a flag nor a fresh stamp.
// *now_ms is written only on success.
bool LowlevelStatCacheEntry::StatServable(const std::string& user, int64_t ttl_ms,
                                          bool exclude_posix_attrs, bool exclude_xattrs,
                                          bool exclude_acl, int64_t* now_ms) const {
  if (!stat_) return false;
  // Flags are per user because the data was obtained under one user's permissions; another user
  // with a fresh entry but no flag is refused.
  const uint8_t flags = GetUserFlags(user);
  if ((!exclude_posix_attrs && (flags & kUserFlagStat) == 0) ||
      (!exclude_xattrs && (flags & kUserFlagXattrs) == 0) ||
      (!exclude_acl && (flags & kUserFlagAcl) == 0)) {
    return false;
  }
  // Counted before the freshness test, so a request for expired data still marks the entry as
  // wanted for ShouldEvict.
  CountUse();
  const int64_t now = NowMs();
  if ((!exclude_posix_attrs && !IsFresh(stat_cached_at_, ttl_ms, now)) ||
      (!exclude_xattrs && !IsFresh(xattrs_cached_at_, ttl_ms, now)) ||
      (!exclude_acl && !IsFresh(acl_cached_at_, ttl_ms, now))) {
    return false;
  }
  if (kImprovedInterhostConsistency.Get() && CtimeChangedRemotely(now, ttl_ms)) {
    GetMetadataCacheMetrics().ctime_invalidates_stat.Increment();
    return false;
  }
  *now_ms = now;
  return true;
}

// Copies the cached stat, removes the excluded parts and merges the latest write into it, leaving
// the cached stat itself unmerged. *out is untouched when the stat cannot be served, and cleared
// when the merge fails.
bool LowlevelStatCacheEntry::GetStatCopy(const std::string& user, const std::string& volume_uuid,
                                         int64_t ttl_ms, pbrpc::Stat* out, bool exclude_posix_attrs,
                                         bool exclude_xattrs, bool exclude_acl,
                                         int32_t* remaining_s) const {
  KCHECK(out != nullptr);
  int64_t now = 0;
  if (!StatServable(user, ttl_ms, exclude_posix_attrs, exclude_xattrs, exclude_acl, &now)) {
    return false;
  }
  *out = *stat_;
  if (exclude_posix_attrs) {
    out->clear_posix_attrs();
    KCHECK(!out->has_posix_attrs());
  }
  if (exclude_xattrs) {
    out->clear_xattrs();
    KCHECK(!out->has_xattrs());
  }
  if (exclude_acl) {
    out->clear_acl();
    KCHECK(!out->has_acl());
  }
  if (!exclude_posix_attrs) {
    // A write's mtime only ever lifts the copy's mtime: a later stat of the service may
    // already carry a newer one.
    int64_t write_mtime_ns = write_mtime_ns_;
    // Compared in whole seconds: a write at 5999999999 ns counts as second 5, so it is kept
    // against an mtime of 5 and dropped against 6. Zero tells the merge that there is no write
    // time to apply.
    if (write_mtime_ns / 1000000000 < out->posix_attrs().mtime_s()) write_mtime_ns = 0;
    try {
      ApplyOSDWriteResponseToStat(write_response_ ? *write_response_ : pbrpc::OSDWriteResponse(),
                                  write_mtime_ns, volume_uuid, out);
    } catch (const KelvaneException& e) {
      KLOG_ERROR << "Not serving the cached stat: " << e.what();
      // The merge may have failed halfway; clearing keeps the caller from using a partly merged
      // stat.
      out->Clear();
      return false;
    }
  }
  // Based on the stat's own stamp and cut to whole seconds: with a ttl of 10000, cached at 50000
  // and now 53500, 6500 ms remain and 6 is returned.
  if (remaining_s != nullptr) {
    *remaining_s = static_cast<int32_t>((ttl_ms + stat_cached_at_ - now) / 1000);
  }
  return true;
}

// Gives the two ids under the same conditions as GetStatCopy with posix attributes included,
// without copying the whole message.
bool LowlevelStatCacheEntry::GetStatIds(const std::string& user, const std::string& volume_uuid,
                                        int64_t ttl_ms, bool exclude_xattrs, bool exclude_acl,
                                        file_id_t* file_id, int64_t* snapshot_version) const {
  int64_t now = 0;
  if (!StatServable(user, ttl_ms, /*exclude_posix_attrs=*/false, exclude_xattrs, exclude_acl,
                    &now)) {
    return false;
  }
  if (!stat_->has_posix_attrs() || !stat_->has_system_attrs()) {
    // The copy refuses such a stat and says why; let it.
    pbrpc::Stat refused;
    return GetStatCopy(user, volume_uuid, ttl_ms, &refused, /*exclude_posix_attrs=*/false,
                       exclude_xattrs, exclude_acl, /*remaining_s=*/nullptr);
  }
  *file_id = file_id_t(stat_->file_id());
  *snapshot_version = stat_->snapshot_version();
  return true;
}

// True when the cached ctime is later than the last one this client accounts for and lies strictly
// within one ttl of now. With now 100000, ttl 10000 and a known ctime of 90000, a cached ctime of
// 95000 is a remote change; 90000 is not, being no later than the known one. A known ctime of -1
// means there is nothing to compare with.
bool LowlevelStatCacheEntry::CtimeChangedRemotely(int64_t now_ms, int64_t ttl_ms) const {
  if (known_ctime_ms_ == -1 || !stat_) return false;
  const int64_t ctime_ms = stat_->has_posix_attrs() ? stat_->posix_attrs().ctime_s() * 1000 : 0;
  if (now_ms - ttl_ms < ctime_ms && ctime_ms < now_ms + ttl_ms && known_ctime_ms_ < ctime_ms) {
    internal::TraceMetadataCacheCtimeChangedRemotely(stat_->file_id(), known_ctime_ms_, ctime_ms);
    return true;
  }
  return false;
}

// Moves the selected times forward only, so a late or repeated update cannot turn them back. A
// ctime that moves also becomes the known one, otherwise CtimeChangedRemotely would take the
// client's own change for a remote one. Requires a stat and renews its stamp.
void LowlevelStatCacheEntry::UpdateTimes(int64_t time_s, uint32_t mask) {
  KCHECK(stat_ != nullptr);
  CountUse();
  pbrpc::PosixAttributes* posix = stat_->mutable_posix_attrs();
  if ((mask & pbrpc::SETATTR_ATIME) != 0 && time_s > posix->atime_s()) posix->set_atime_s(time_s);
  if ((mask & pbrpc::SETATTR_MTIME) != 0 && time_s > posix->mtime_s()) posix->set_mtime_s(time_s);
  if ((mask & pbrpc::SETATTR_CTIME) != 0 && time_s > posix->ctime_s()) {
    posix->set_ctime_s(time_s);
    known_ctime_ms_ = time_s * 1000;
    internal::TraceMetadataCacheUpdateCtime(stat_->file_id(), known_ctime_ms_);
  }
  stat_cached_at_ = NowMs();
}

void LowlevelStatCacheEntry::MarkChanged(int64_t time_s, uint32_t mask) {
  // Set even without a cached stat, because a prefetch already under way must still be dropped
  // when its answer arrives.
  last_change_ = SteadyNowNs();
  if (stat_ && stat_->has_posix_attrs()) UpdateTimes(time_s, mask);
}

// Keeps the write's response and time for GetStatCopy to merge later, even when no stat is cached
// yet. The cached stat's times are moved only while it is still fresh.
void LowlevelStatCacheEntry::UpdateFromWriteResponse(const pbrpc::OSDWriteResponse& response,
                                                     int64_t write_time_ns, int64_t ttl_ms) {
  CountUse();
  const int64_t now = NowMs();
  write_response_at_ = now;
  write_response_ = std::make_unique<pbrpc::OSDWriteResponse>(response);
  write_mtime_ns_ = write_time_ns;
  if (stat_ && IsFresh(stat_cached_at_, ttl_ms, now)) {
    last_change_ = SteadyNowNs();
    if (stat_->has_posix_attrs()) {
      // The write's times do not make the rest of the stat any younger.
      const int64_t cached_at = stat_cached_at_;
      // UpdateTimes renews stat_cached_at_, hence the save before and the restore after; otherwise
      // steady writing would keep an old stat fresh without end.
      UpdateTimes(write_time_ns / 1000000000, pbrpc::SETATTR_MTIME | pbrpc::SETATTR_CTIME);
      stat_cached_at_ = cached_at;
    }
  }
}

// Returns true when the last link is gone. False also covers the case where the count is not
// known, so it does not prove that links remain.
bool LowlevelStatCacheEntry::DecrementLinkCount() {
  last_change_ = SteadyNowNs();
  if (!stat_ || !stat_->has_posix_attrs()) return false;
  pbrpc::PosixAttributes* posix = stat_->mutable_posix_attrs();
  posix->set_nlinks(posix->nlinks() - 1);
  return posix->nlinks() == 0;
}

// ---- Extended attributes, ACL, access ----

void LowlevelStatCacheEntry::UpdateXattrList(
    const std::string& user, const google::protobuf::RepeatedPtrField<pbrpc::XAttr>& xattrs) {
  CountUse();
  // The stat may exist only to hold extended attributes. Its own stamp and the user's stat flag
  // are not touched here, so this does not make the posix attributes servable.
  if (!stat_) stat_ = std::make_unique<pbrpc::Stat>();
  *stat_->mutable_xattrs()->mutable_xattrs() = xattrs;
  xattrs_cached_at_ = NowMs();
  SetUserFlags(user, kUserFlagXattrs);
}

bool LowlevelStatCacheEntry::GetXattrList(const std::string& user, int64_t ttl_ms,
                                          pbrpc::XAttrs* out) const {
  KCHECK(out != nullptr);
  // Unlike GetXAttr, this also needs the xattrs message to be present: a cached absence is
  // reported here as not cached.
  if (!stat_ || (GetUserFlags(user) & kUserFlagXattrs) == 0 || !stat_->has_xattrs()) {
    return false;
  }
  CountUse();
  if (!IsFresh(xattrs_cached_at_, ttl_ms, NowMs())) return false;
  *out = stat_->xattrs();
  return true;
}

void LowlevelStatCacheEntry::GetXAttr(const std::string& user, const std::string& name,
                                      int64_t ttl_ms, std::string* value,
                                      bool* xattrs_cached) const {
  // *xattrs_cached is only ever set to true, so the caller must initialize it to false. True with
  // *value unchanged means that the list is cached and has no such attribute.
  KCHECK(xattrs_cached != nullptr);
  if (!stat_ || !IsFresh(xattrs_cached_at_, ttl_ms, NowMs()) ||
      (GetUserFlags(user) & kUserFlagXattrs) == 0) {
    return;
  }
  CountUse();
  *xattrs_cached = true;
  for (const pbrpc::XAttr& xattr : stat_->xattrs().xattrs()) {
    if (xattr.name() == name) {
      if (value != nullptr) *value = xattr.value();
      return;
    }
  }
}

void LowlevelStatCacheEntry::UpdateAfterSetXAttr(const std::string& name, std::string_view value,
                                                 int64_t ttl_ms, int64_t new_ctime_s) {
  const int64_t now = NowMs();
  // Only a list that is still fresh is patched. Its stamp is not renewed, so the patched list
  // expires when the original would have.
  if (!stat_ || !IsFresh(xattrs_cached_at_, ttl_ms, now)) return;
  CountUse();
  auto* xattrs = stat_->mutable_xattrs()->mutable_xattrs();
  auto it = std::find_if(xattrs->begin(), xattrs->end(),
                         [&name](const pbrpc::XAttr& xattr) { return xattr.name() == name; });
  if (it != xattrs->end()) {
    it->set_value(value.data(), value.size());
  } else {
    pbrpc::XAttr* added = xattrs->Add();
    added->set_name(name);
    added->set_value(value.data(), value.size());
  }
  // The ctime belongs to the stat part, which has its own age, hence the second freshness test.
  // The known ctime moves along so that this client's change is not taken for a remote one.
  if (IsFresh(stat_cached_at_, ttl_ms, now) && new_ctime_s >= 1) {
    stat_->mutable_posix_attrs()->set_ctime_s(new_ctime_s);
    known_ctime_ms_ = new_ctime_s * 1000;
    internal::TraceMetadataCacheUpdateCtime(stat_->file_id(), known_ctime_ms_);
  }
}

// Applies the items in order to a fresh cached list, so for a repeated name the last item decides.
// An item without a value removes the attribute, and does nothing when it is not there.
void LowlevelStatCacheEntry::UpdateAfterSetXAttrs(const std::vector<XAttrSetItem>& items,
                                                  int64_t ttl_ms, int64_t new_ctime_s) {
  const int64_t now = NowMs();
  if (!stat_ || !IsFresh(xattrs_cached_at_, ttl_ms, now)) return;
  CountUse();
  auto* xattrs = stat_->mutable_xattrs()->mutable_xattrs();
  for (const XAttrSetItem& item : items) {
    auto it = std::find_if(xattrs->begin(), xattrs->end(), [&item](const pbrpc::XAttr& xattr) {
      return xattr.name() == item.name;
    });
    if (it != xattrs->end()) {
      if (item.value) {
        it->set_value(item.value->data(), item.value->size());
      } else {
        xattrs->erase(it);
      }
    } else if (item.value) {
      pbrpc::XAttr* added = xattrs->Add();
      added->set_name(item.name);
      added->set_value(item.value->data(), item.value->size());
    }
  }
  if (IsFresh(stat_cached_at_, ttl_ms, now) && new_ctime_s > 0) {
    stat_->mutable_posix_attrs()->set_ctime_s(new_ctime_s);
  }
}

void LowlevelStatCacheEntry::UpdateAfterRemoveXAttr(const std::string& name, int64_t ttl_ms,
                                                    int64_t new_ctime_s) {
  const int64_t now = NowMs();
  if (!stat_ || !IsFresh(xattrs_cached_at_, ttl_ms, now)) return;
  CountUse();
  auto* xattrs = stat_->mutable_xattrs()->mutable_xattrs();
  auto it = std::find_if(xattrs->begin(), xattrs->end(),
                         [&name](const pbrpc::XAttr& xattr) { return xattr.name() == name; });
  // Removing a name that is not cached leaves the list alone, but the new ctime below is still
  // taken over.
  if (it != xattrs->end()) xattrs->erase(it);
  if (IsFresh(stat_cached_at_, ttl_ms, now) && new_ctime_s > 0) {
    stat_->mutable_posix_attrs()->set_ctime_s(new_ctime_s);
  }
}

void LowlevelStatCacheEntry::UpdateAcl(const std::string& user,
                                       const pbrpc::AccessControlList& acl) {
  CountUse();
  // As with the extended attributes, a stat created here holds the ACL alone and is not servable
  // as a stat.
  if (!stat_) stat_ = std::make_unique<pbrpc::Stat>();
  *stat_->mutable_acl() = acl;
  acl_cached_at_ = NowMs();
  SetUserFlags(user, kUserFlagAcl);
}

bool LowlevelStatCacheEntry::GetAcl(const std::string& user, int64_t ttl_ms,
                                    pbrpc::AccessControlList* out) const {
  KCHECK(out != nullptr);
  if (!stat_ || (GetUserFlags(user) & kUserFlagAcl) == 0 || !stat_->has_acl()) return false;
  CountUse();
  if (!IsFresh(acl_cached_at_, ttl_ms, NowMs())) return false;
  *out = stat_->acl();
  return true;
}

// Records granted access only: bits missing from the mask keep their earlier times instead of
// being revoked. A mask of 0 still renews any_ms, which answers later queries with mask 0.
void LowlevelStatCacheEntry::UpdateAccessResult(const std::string& user, uint32_t mask) {
  auto it = std::find_if(access_results_.begin(), access_results_.end(),
                         [&user](const AccessRecord& record) { return record.user == user; });
  if (it == access_results_.end()) {
    access_results_.push_back(AccessRecord{.user = user});
    // Adding a record may move the vector's storage, so the iterator is taken anew.
    it = access_results_.end() - 1;
  }
  const int64_t now = NowMs();
  it->any_ms = now;
  if ((mask & pbrpc::ACCESS_FLAGS_X_OK) != 0) it->x_ms = now;
  if ((mask & pbrpc::ACCESS_FLAGS_W_OK) != 0) it->w_ms = now;
  if ((mask & pbrpc::ACCESS_FLAGS_R_OK) != 0) it->r_ms = now;
  if ((mask & pbrpc::ACCESS_FLAGS_D_OK) != 0) it->d_ms = now;
  access_cached_at_ = now;
}

bool LowlevelStatCacheEntry::GetAccessResult(const std::string& user, int64_t ttl_ms,
                                             uint32_t mask) const {
  auto it = std::find_if(access_results_.begin(), access_results_.end(),
                         [&user](const AccessRecord& record) { return record.user == user; });
  if (it == access_results_.end()) return false;
  const int64_t now = NowMs();
  // Zero means never granted. The last millisecond still counts: granted at 1000 with a ttl of 500
  // holds up to and including 1500.
  auto granted = [now, ttl_ms](int64_t at_ms) { return at_ms != 0 && now <= at_ms + ttl_ms; };
  if (mask == 0) return granted(it->any_ms);
  constexpr uint32_t kKnownBits = pbrpc::ACCESS_FLAGS_X_OK | pbrpc::ACCESS_FLAGS_W_OK |
                                  pbrpc::ACCESS_FLAGS_R_OK | pbrpc::ACCESS_FLAGS_D_OK;
  // A bit never recorded was never granted.
  if ((mask & ~kKnownBits) != 0) return false;
  // Every requested bit must have been granted and still be in time on its own; a recent read
  // grant does not extend an older write grant.
  return ((mask & pbrpc::ACCESS_FLAGS_X_OK) == 0 || granted(it->x_ms)) &&
         ((mask & pbrpc::ACCESS_FLAGS_W_OK) == 0 || granted(it->w_ms)) &&
         ((mask & pbrpc::ACCESS_FLAGS_R_OK) == 0 || granted(it->r_ms)) &&
         ((mask & pbrpc::ACCESS_FLAGS_D_OK) == 0 || granted(it->d_ms));
}

// ---- Links, versions, invalidation, eviction ----

void LowlevelStatCacheEntry::GetParentAndName(file_id_t* parent_id, std::string* name) const {
  KCHECK(parent_id != nullptr && name != nullptr);
  // The first recorded link wins. Without links the parent is unknown and returned as 0, with the
  // last seen name; the name is empty for the root directory or when there is no stat.
  if (!links_.empty()) {
    *parent_id = links_.front().first;
    *name = links_.front().second;
    return;
  }
  *parent_id = file_id_t(0);
  if (!stat_ || stat_->file_id() == kRootDirectoryId) {
    name->clear();
  } else {
    *name = name_;
  }
}

// Expires every part and forgets the users, the access results and the listing. stat_ and links_
// stay, and a copy of the links is returned for the caller.
CacheLinkSet LowlevelStatCacheEntry::Invalidate() {
  stat_cached_at_ = -1;
  xattrs_cached_at_ = -1;
  acl_cached_at_ = -1;
  dir_entries_cached_at_ = -1;
  access_cached_at_ = -1;
  write_response_at_ = -1;
  negative_cached_at_ = -1;
  known_ctime_ms_ = -1;
  access_results_.clear();
  dir_entries_.reset();
  dir_entries_complete_ = false;
  user_flags_.clear();
  lookup_names_.reset();
  negative_dir_entries_.reset();
  // Makes UpdateStat refuse prefetches begun before the invalidation, which would otherwise bring
  // the old state back.
  last_change_ = SteadyNowNs();
  return links_;
}

// Invalidates the entry and ties it to another version; -1 means not pinned. The gauge moves only
// on a change between pinned and unpinned: going from 5 to 7 leaves it alone, from 7 to -1 lowers
// it by one.
CacheLinkSet LowlevelStatCacheEntry::InvalidateAndPin(file_id_t next_version) {
  CacheLinkSet links = Invalidate();
  // Re-pinning an entry to another version keeps it counted once.
  const bool was_counted = next_version_file_id_.get() != -1;
  const bool is_counted = next_version.get() != -1;
  if (is_counted && !was_counted) GetMetadataCacheMetrics().pinned_entries.IncrementBy(1);
  if (!is_counted && was_counted) GetMetadataCacheMetrics().pinned_entries.DecrementBy(1);
  next_version_file_id_ = next_version;
  return links;
}

void LowlevelStatCacheEntry::Unpin() {
  // Makes repeated calls harmless to the gauge, which must drop once per pinned entry.
  if (next_version_file_id_.get() == -1) return;
  GetMetadataCacheMetrics().pinned_entries.DecrementBy(1);
  next_version_file_id_ = file_id_t(-1);
}

// Called to decide on eviction, and not a pure query: an entry that is kept loses some of its
// usage count.
bool LowlevelStatCacheEntry::ShouldEvict(uint32_t usage_limit, int64_t idle_cutoff_ms,
                                         int64_t now_ms, int64_t ttl_ms, int64_t negative_ttl_ms) {
  if (IsPinned()) return false;
  const uint32_t usage = std::min(usage_count_.Load(), kEntryUsageLimit);
  // Access results alone do not keep an entry alive.
  const int64_t newest = std::max({stat_cached_at_, xattrs_cached_at_, acl_cached_at_,
                                   write_response_at_, dir_entries_cached_at_});
  // Both the positive and the negative information must have expired. After Invalidate all these
  // stamps are -1, so such an entry normally goes here unless it is pinned.
  if (newest + ttl_ms < now_ms && negative_cached_at_ + negative_ttl_ms < now_ms) return true;
  // Entries still within their ttl can go too, but only if they are both idle since the cutoff and
  // little used.
  if (newest < idle_cutoff_ms && usage < usage_limit) return true;
  // Ages the count so that past popularity fades with each pass: 25 becomes 15, then 5, then 0.
  // Taking at most the count itself keeps the unsigned value from wrapping.
  usage_count_.Store(usage - std::min<uint32_t>(usage, 10));
  return false;
}

}  // namespace kelvane
